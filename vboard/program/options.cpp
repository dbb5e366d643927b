/*
 * Turns argv into a ProgramOptions, or into an exit status when there is nothing to run. Flags and
 * paths are bound straight to ProgramOptions, while most numbers and words are first collected as
 * text in RawOptions. parse_command_line declares the options, lets CLI11 parse, then has convert
 * check the text and fill in the rest; that order matters, as convert reads both the text and the
 * parser's counts. A mistake found in either step is thrown, caught in parse_command_line, printed
 * as one line on standard error and answered with EXIT_USAGE.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "board_values.h"
#include "core.h"
#include "vboard_exit_status.h"
#include "host_exit_status.h"
#include "test_bench_options.h"

namespace vboard {

namespace {

// Far beyond any real wait for I/O (days of board time), and small enough
// that the board's check planning never comes near its counter's end.
constexpr uint64_t IDLE_LIMIT_MAX = uint64_t{1} << 48;
// Room for the header and the closing notice at the least; a TiB at the
// most, far past any file a viewer would open.
constexpr uint64_t VCD_LIMIT_MIN = 4096;
constexpr uint64_t VCD_LIMIT_MAX = uint64_t{1} << 40;
// One byte in N, 0 for none.
constexpr uint64_t LINE_FAULT_MAX = UINT32_MAX;
// The highest TCP port number. It also keeps the cast to int in convert exact.
constexpr uint64_t GDB_PORT_MAX = 65535;

// Ends with the heading of the exit status table, which parse_command_line appends right after it,
// so new text belongs above that last line.
constexpr const char *FOOTER =
    "Keys: on a terminal every key goes to the serial line except Ctrl-T, which resets the board,\n"
    "and Ctrl-], which quits. With --pty the keys work on this terminal too.\n"
    "With a pipe or file on standard input the board runs until the input is used up and the\n"
    "firmware waits for more. Standard output carries the console bytes only; board messages go\n"
    "to standard error.\n"
    "\n"
    "Exit status, the same as montool's for the same causes:\n";

// A wrong value: reported as "--option: what", like the parser's own errors.
// The values the tool takes too are read by the same shared code.
using UsageError = common::ValueError;
using common::number_in_range;

// The words an option takes, each with its value.
template <typename Value>
using Choices = std::span<const std::pair<std::string_view, Value>>;

// The order here is the order in which an error message lists the words.
constexpr std::pair<std::string_view, LockupAction> LOCKUP_ACTIONS[] = {
    {"exit", LockupAction::EXIT}, {"wait", LockupAction::WAIT}, {"reset", LockupAction::RESET}};
constexpr std::pair<std::string_view, PollTrace> POLL_TRACES[] = {
    {"all", PollTrace::ALL}, {"collapse", PollTrace::COLLAPSE}};

// The value of the word given; a word it does not take is refused with
// the words it does take.
template <typename Value>
Value choice(const std::string &option, const std::string &text, Choices<Value> choices) {
    // The match is exact and case-sensitive, so "Exit" is refused, and so is an empty text.
    for (const auto &[word, value] : choices) {
        if (text == word) return value;
    }
    // Two words read as "neither all nor collapse", any other number as "none of exit, wait,
    // reset".
    const bool two = choices.size() == 2;
    std::string words;
    for (const auto &[word, value] : choices) {
        if (!words.empty()) words += two ? " nor " : ", ";
        words += word;
    }
    // With "--on-lockup stop" this gives "--on-lockup: 'stop' is none of exit, wait, reset".
    throw UsageError(option + ": '" + text + "' is " + (two ? "neither " : "none of ") + words);
}

// The options as the user wrote them, turned into values once the parser
// has seen them all, so that each message can say exactly what is wrong.
struct RawOptions {
    // A default here passes through the same conversion as a user's text, so it has to be valid
    // and in range itself, or every run without the option would end in a usage error.
    std::string crystal = "4000000";
    std::string external_ram = "0";
    // Taken from Board::Options, so a new default there carries over to here; the help text states
    // the number separately.
    std::string idle_limit = std::to_string(Board::Options{}.idle_limit);
    // Has no default word: convert reads it only when the option was given, and otherwise leaves
    // the action unset.
    std::string on_lockup;
    std::string trace_polls = "all";
    // 256 * 2^20 = 268435456 bytes. convert stores this in ProgramOptions::vcd_limit even when the
    // option is left out, replacing the initial value there.
    std::string vcd_limit = "256M";
    std::string garble_received = "0";
    std::string drop_sent = "0";
    // Empty is not a number to be read: convert looks at it only when --gdb was given, so that no
    // port (-1) stays distinct from any free port (0).
    std::string gdb_port;
    // Shown in whole MiB: a ceiling of 67108864 bytes shifted right by 20 gives "64M". A ceiling
    // that is not a whole number of MiB would be rounded down here.
    std::string snapshot_memory = std::to_string(History::SNAPSHOT_CEILING >> 20) + "M";
    bool no_console_image = false;
};

// The parser keeps references to the fields of options and raw and writes through them during
// parsing, so both objects must outlive the parse and stay where they are.
void declare(CLI::App &app, ProgramOptions &options, RawOptions &raw) {
    app.add_option("image", options.image_path, "firmware image: ELF, Intel HEX, or binary (placed at address 0)")
        ->required();
    // One value for each --load, although the target is a vector: in "--load a.elf fw.bin" the
    // second word is left for the image. TakeAll then gathers the values of repeated options in
    // their order.
    app.add_option("--load", options.loads,
                   "after reset, before the first instruction, place a program into SRAM or external RAM: an "
                   "ELF or HEX file at its own addresses, a binary file at ADDR (hexadecimal); may be repeated")
        ->type_name("FILE[@ADDR]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--flash", options.flash_path,
                   "keep the flash in FILE: the board boots from what FILE holds (made from the image when it "
                   "does not exist) and what the firmware or a debugger programs goes back into it")
        ->type_name("FILE");
    auto *trace = app.add_option("--trace", options.trace_path,
                                 "write every peripheral register access (and every store into flash) to FILE, "
                                 "one a line: r|w, width in bytes, address, value, register, pc=, n=")
                      ->type_name("FILE");
    // needs() makes the parser refuse this option without --trace. The default "all" sits in raw
    // and does not count as given, so a plain run is not affected.
    app.add_option("--trace-polls", raw.trace_polls,
                   "all: a line for every access (the default); collapse: a run of identical reads, as the "
                   "firmware polling a status register, as one line with its count")
        ->type_name("all|collapse")
        ->needs(trace);
    auto *vcd = app.add_option("--vcd", options.vcd_path,
                               "write the serial lines (P06_SOT4, P05_SIN4), port F pin 3 and every port pin the "
                               "firmware drives to FILE as a value change dump in board time, complete when the "
                               "board stops")
                    ->type_name("FILE");
    app.add_option("--vcd-limit", raw.vcd_limit,
                   "the largest the --vcd file may grow, from 4K (default 256M); there it ends with a notice")
        ->type_name("BYTES")
        ->needs(vcd);
    app.add_option("--crystal", raw.crystal, "main crystal frequency in Hz, 1000000 to 48000000 (default 4000000)")
        ->type_name("HZ");
    app.add_option("--external-ram", raw.external_ram,
                   "map this many bytes of RAM at 0x60000000, as memory on the external bus: whole 4 KiB "
                   "pages up to 512M (as 65536, 0x10000 or 64K)")
        ->type_name("BYTES");
    app.add_option("--idle-limit", raw.idle_limit,
                   "instructions without a peripheral access after which the firmware counts as hung, 1 to "
                   "2^48 (default 2^30)")
        ->type_name("N");
    app.add_flag("--realtime", options.board.realtime,
                 "pace the serial line at the bit rate the firmware programmed; bytes that arrive while the "
                 "receive register is full are lost to an overrun");
    app.add_flag("--no-console-image", raw.no_console_image,
                 "make every access to the console's serial channel through the engine's I/O path, as a trace "
                 "does, rather than read its registers from an image during long output (the same bytes and "
                 "counts, slower)");
    app.add_option("--garble-received", raw.garble_received,
                   "line fault for testing: one byte in N from the host arrives with a framing error, which the "
                   "driver drops")
        ->type_name("N");
    app.add_option("--drop-sent", raw.drop_sent,
                   "line fault for testing: one byte in N that the firmware sends is lost on the way to the host")
        ->type_name("N");
    auto *pty = app.add_flag("--pty", options.use_pty,
                             "serve the console on a pseudo-terminal, whose path is printed on standard error, "
                             "until interrupted; terminal programs may attach, detach and attach again");
    app.add_option("--pty-link", options.pty_link,
                   "make PATH a symbolic link to the pseudo-terminal, removed at exit (a stale link left by a "
                   "killed board is replaced)")
        ->type_name("PATH")
        ->needs(pty);
    app.add_flag("--wait-client", options.wait_client,
                 "hold the core in reset until the first client opens the pseudo-terminal, so that it sees the "
                 "boot prompt")
        ->needs(pty);
    app.add_option("--on-lockup", raw.on_lockup,
                   "when the core locks up: exit with status 3 (the default on a pipe), wait for the reset or "
                   "quit key (the default on a terminal and a pty), or reset and boot again")
        ->type_name("exit|wait|reset");
    app.add_flag("--stats", options.stats,
                 "at exit print instructions executed, the console's byte counts (received, delivered to the "
                 "firmware, lost to overrun, sent, dropped with no client), the stack's high-water mark and "
                 "the level of port F pin 3");
    auto *gdb = app.add_option("--gdb", raw.gdb_port,
                               "serve GDB's remote protocol on 127.0.0.1:PORT beside the console (0: any free "
                               "port; the port is printed on standard error); while a debugger is attached the "
                               "board does not end at the end of its input")
                    ->type_name("PORT");
    app.add_flag("--gdb-wait", options.gdb_wait,
                 "hold the core at reset, stack pointer and pc taken from the vector table, until the debugger "
                 "lets it run")
        ->needs(gdb);
    app.add_option("--snapshot-memory", raw.snapshot_memory,
                   "the most memory the debugger's history for reverse execution takes, its snapshots and "
                   "recorded changes together, 1M to 4G (default 64M); past it the oldest history goes")
        ->type_name("BYTES")
        ->needs(gdb);
    app.add_option("--save-state", options.save_state_path,
                   "when the board ends, write its whole state to FILE, which must not exist yet (nothing is "
                   "written over)")
        ->type_name("FILE");
    // excludes() looks the other option up by name among those already declared, so --gdb-wait has
    // to be declared above this point.
    app.add_option("--restore-state", options.restore_state_path,
                   "start from the state in FILE, saved by --save-state or GDB's 'monitor save-state' from the same "
                   "image on a board with the same crystal and external RAM (not with --gdb-wait, which resets)")
        ->type_name("FILE")
        ->excludes("--gdb-wait");
    // Has to run before the parse like the rest; its place here also sets where these options
    // appear in --help.
    declare_test_bench_options(app, options);
    app.add_flag("-q,--quiet", options.quiet,
                 "leave out the board's notices (bit rate, resets, the console banner); the pty's path, "
                 "lockups, losses and errors still show");
}

// An empty value given on purpose names no file: refused rather than
// taken as the option left out. Every option of a file, a path or a
// directory (the type --help shows it with) is checked, wherever it is
// declared.
void refuse_empty_paths(const CLI::App &app) {
    // The names are compared whole with the type_name an option was declared with, so a new option
    // for a file joins the check by taking one of them.
    constexpr std::pair<std::string_view, const char *> KINDS[] = {
        {"FILE", "file name"}, {"PATH", "path"}, {"DIR", "directory"}};
    for (const CLI::Option *option : app.get_options()) {
        for (const auto &[type, what] : KINDS) {
            // An option left out has a count of 0 and is passed over before its value is read, so
            // only an empty value actually typed is refused: --trace "" gives "--trace: the file
            // name is empty".
            if (option->get_type_name() == type && option->count() != 0 && option->as<std::string>().empty()) {
                throw UsageError(option->get_name() + ": the " + what + " is empty");
            }
        }
    }
}

// Stops at the first wrong value by throwing, so with several mistakes the order of these steps
// decides which one the user sees. By then options may be partly filled; parse_command_line drops
// it in that case.
void convert(ProgramOptions &options, const RawOptions &raw, const CLI::App &app) {
    refuse_empty_paths(app);
    options.board.crystal_hz = common::crystal_hz(raw.crystal);
    options.board.external_ram_bytes = common::external_ram_bytes(raw.external_ram);
    options.board.console_image = !raw.no_console_image;
    // The least is 1, so 0 cannot be used to turn the limit off.
    options.board.idle_limit = number_in_range("--idle-limit", raw.idle_limit, 1, IDLE_LIMIT_MAX, " instructions");
    // Asks whether the option was given, not whether its text is empty: left out, on_lockup stays
    // unset and the default depends on the kind of console; given as "", it reaches choice and is
    // refused.
    if (app.count("--on-lockup") != 0) {
        options.on_lockup = choice<LockupAction>("--on-lockup", raw.on_lockup, LOCKUP_ACTIONS);
    }
    options.trace_polls = choice<PollTrace>("--trace-polls", raw.trace_polls, POLL_TRACES);
    // The last argument admits a size suffix, so "4K" is read as 4096, the least allowed.
    options.vcd_limit = number_in_range("--vcd-limit", raw.vcd_limit, VCD_LIMIT_MIN, VCD_LIMIT_MAX, " bytes", true);
    // Read as the other numbers are, so that a wrong value is named in the
    // same words ("--drop-sent: '-1' is not a number").
    options.garble_received_every =
        static_cast<unsigned>(number_in_range("--garble-received", raw.garble_received, 0, LINE_FAULT_MAX, ""));
    // LINE_FAULT_MAX bounds the value before the cast, so nothing is cut off where unsigned has 32
    // bits.
    options.drop_sent_every = static_cast<unsigned>(number_in_range("--drop-sent", raw.drop_sent, 0, LINE_FAULT_MAX, ""));
    // Without the option gdb_port keeps its -1, which stands for no debug port; 0 is a real
    // choice.
    if (app.count("--gdb") != 0) {
        options.gdb_port = static_cast<int>(number_in_range("--gdb", raw.gdb_port, 0, GDB_PORT_MAX, ""));
    }
    // From 1048576 to 4294967296 bytes. The upper bound needs the 64-bit type, since 4 << 30 does
    // not fit in a 32-bit int.
    options.snapshot_memory =
        number_in_range("--snapshot-memory", raw.snapshot_memory, uint64_t{1} << 20, uint64_t{4} << 30, " bytes", true);
}

// The one form of all usage errors, for example "vboard: --gdb: 'x' is not a number; see vboard
// --help".
void usage_error(const std::string &what) {
    std::fprintf(stderr, "vboard: %s; see vboard --help\n", what.c_str());
}

}  // namespace

// Passes on to the shared reader, so other callers of options.h read numbers by the same rules as
// the tool.
std::optional<uint64_t> parse_number(std::string_view text, bool with_size_suffix) {
    return common::parse_number(text, with_size_suffix);
}

// The result holds options only on the last return; on each other path options is empty and
// exit_status is what the process should end with.
CommandLine parse_command_line(int argc, const char *const *argv) {
    CLI::App app{"Virtual board: runs a Cortex-M3 monitor image with its console on this terminal, on standard "
                 "input and output, or on a pseudo-terminal."};
    app.set_version_flag("--version", std::string("vboard ") + VBOARD_VERSION + ", engine " + Core::engine_version());
    // FOOTER's last line is the heading of the table, and the note on program exits refers back to
    // that table, so the three parts must keep this order.
    app.footer(std::string(FOOTER) + std::string(host_common::EXIT_STATUS_TABLE) + PROGRAM_EXIT_STATUS);
    ProgramOptions options;
    RawOptions raw;
    declare(app, options, raw);
    try {
        // The parser itself checks unknown and missing options, needs() and excludes(); the values
        // kept as text are judged only in convert, which therefore must follow.
        app.parse(argc, argv);
        convert(options, raw, app);
    } catch (const CLI::ParseError &error) {
        // CLI11 reports --help and --version by throwing too, as a ParseError with exit code 0;
        // app.exit prints the text and returns that code.
        if (error.get_exit_code() == 0) {
            return {std::nullopt, app.exit(error)};  // --help or --version, on standard output
        }
        usage_error(error.what());
        return {std::nullopt, EXIT_USAGE};
    } catch (const UsageError &error) {
        usage_error(error.what());
        return {std::nullopt, EXIT_USAGE};
    }
    return {std::move(options), EXIT_DONE};
}

}  // namespace vboard
