// The vboard program's command line: what it asks for, checked, with one
// clear line for each mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "waveform_recorder.h"
#include "console_session.h"
#include "history.h"

namespace vboard {

enum class PollTrace {
    ALL,       // every access a line
    COLLAPSE,  // a run of identical reads as one line with its count
};

struct ProgramOptions {
    std::string image_path;
    std::vector<std::string> loads;  // --load FILE[@ADDR], in the order given
    std::string flash_path;  // empty: the flash starts from the image
    std::string trace_path;  // empty: no trace
    PollTrace trace_polls = PollTrace::ALL;
    std::string vcd_path;  // empty: no waveforms
    uint64_t vcd_limit = WaveformRecorder::DEFAULT_LIMIT_BYTES;
    bool use_pty = false;
    std::string pty_link;  // empty: no link
    bool wait_client = false;
    // Unset: exit on a pipe, wait on a terminal or a pty.
    std::optional<LockupAction> on_lockup;
    bool stats = false;
    bool quiet = false;
    int gdb_port = -1;  // -1: no debug port
    bool gdb_wait = false;
    // The most the debugger's snapshots take.
    uint64_t snapshot_memory = History::SNAPSHOT_CEILING;
    std::string save_state_path;     // empty: none written
    std::string restore_state_path;  // empty: the board starts from power-on
    // Line faults for testing peers: one byte in N garbled or dropped.
    unsigned garble_received_every = 0;
    unsigned drop_sent_every = 0;
    Board::Options board;
    // A program's BKPT 0xAB calls served by the board; off, a BKPT locks up.
    struct SemihostingOptions {
        bool on = false;
        std::string root;    // its files only beneath this directory; empty: none
        std::string output;  // its standard output and errors; empty: the host's own
        std::string input;   // its standard input; empty: the host's, unless the console reads it
    } semihosting;
    std::string coverage_path;  // empty: no coverage
};

// The options, or the status to exit with at once: after --help or
// --version (0), or after a usage error, which has been reported on
// standard error in one line (EXIT_USAGE).
struct CommandLine {
    std::optional<ProgramOptions> options;
    int exit_status = 0;
};

CommandLine parse_command_line(int argc, const char *const *argv);

// A whole number in decimal or 0x hex, optionally (with_size_suffix)
// followed by K, M or G for KiB, MiB or GiB. Empty if the text is not one
// or does not fit.
std::optional<uint64_t> parse_number(std::string_view text, bool with_size_suffix = false);

}  // namespace vboard
