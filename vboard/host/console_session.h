// Wires the board's console to the host: a pipe or file on standard input,
// the user's terminal in raw mode, or a pseudo-terminal that terminal
// programs attach to.
#pragma once

#include <poll.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "board.h"
#include "vboard_exit_status.h"
#include "line_faults.h"
#include "run_progress.h"
#include "terminal.h"

namespace vboard {

// What a lockup does to the session.
enum class LockupAction {
    EXIT,   // exit with the lockup status
    WAIT,   // wait for the reset or quit key, or a signal
    RESET,  // reset at once and boot again
};


constexpr unsigned char QUIT_KEY = 0x1D;   // Ctrl-]
constexpr unsigned char RESET_KEY = 0x14;  // Ctrl-T

enum class ConsoleKind {
    PIPE,      // input read as the firmware asks for it; ends at end of input
    TERMINAL,  // keys as they are typed, with the reset and quit keys
    PTY,       // a pseudo-terminal master; clients come and go
};

// A debugger beside the console: the session waits on its descriptors as
// well, lets it answer between runs, and runs the core as it says while it
// is in control.
class DebugPort {
public:
    virtual ~DebugPort() = default;
    virtual void poll_fds(std::vector<pollfd> &fds) const = 0;
    virtual void service(std::span<const pollfd> fds) = 0;
    // A debugger is attached, or the core is held for one to come.
    virtual bool in_control() const = 0;
    virtual Progress run(uint64_t slice) = 0;
    // Where the notices of a debugger come and gone go.
    virtual void on_message(std::function<void(const std::string &)> sink) = 0;
};

struct ConsoleEnds {
    ConsoleKind kind;
    int input_fd;
    int output_fd;
    int stop_fd = -1;  // a signalfd, readable once the program is asked to stop
    // With a pty: the board's own terminal, for the reset and quit keys.
    int keys_fd = -1;
    // While it is in control the end of input does not end the session,
    // and a lockup is the debugger's to deal with.
    DebugPort *debug = nullptr;
};

struct SessionOptions {
    LockupAction on_lockup = LockupAction::EXIT;
    // A pty's core is held in reset until the first client opens it.
    bool wait_client = false;
    // Board notices (bit rate, resets, hints) are left out; errors stay.
    bool quiet = false;
    LineFaults faults;
};

using MessageSink = std::function<void(const std::string &)>;

// Runs the board on the console until input ends, the user quits or the
// program is stopped; returns the exit status: EXIT_LOCKUP if the core is
// locked up then, EXIT_FAILED if the console output could not be written,
// the signal's status if one stopped it.
int serve_console(Board &board, const ConsoleEnds &ends, const SessionOptions &options,
                  const MessageSink &message);

}  // namespace vboard
