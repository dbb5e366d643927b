// Wires the board's console to the host: a pipe or file on standard input,
// the user's terminal in raw mode, or a pseudo-terminal that terminal
// programs attach to.
#pragma once

#include <poll.h>
#include <termios.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {

constexpr unsigned char QUIT_KEY = 0x1D;   // Ctrl-]
constexpr unsigned char RESET_KEY = 0x14;  // Ctrl-T
constexpr int EXIT_LOCKUP = 3;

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
    enum class Progress {
        RUNNING,  // a slice ran; more to run
        WAITING,  // the firmware waits for console input
        HALTED,   // the debugger holds the core
    };
    virtual ~DebugPort() = default;
    virtual void poll_fds(std::vector<pollfd> &fds) const = 0;
    virtual void service(std::span<const pollfd> fds) = 0;
    // A debugger is attached, or the core is held for one to come.
    virtual bool in_control() const = 0;
    virtual Progress run(uint64_t slice) = 0;
};

struct ConsoleEnds {
    ConsoleKind kind;
    int input_fd;
    int output_fd;
    int stop_fd = -1;  // readable once the program is asked to stop
    DebugPort *debug = nullptr;
};

using MessageSink = std::function<void(const std::string &)>;

// Runs the board on the console until input ends, the user quits or the
// program is stopped; returns the exit status (EXIT_LOCKUP if the core is
// locked up then). While a debugger is in control, the end of input does
// not end the session, and a lockup is the debugger's to deal with.
int serve_console(Board &board, const ConsoleEnds &ends, const MessageSink &message);

// A pseudo-terminal in raw mode; the master end is kept open for the
// board's life, so clients may detach and attach again.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    int master() const { return master_; }
    const std::string &path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

// Puts a terminal in raw mode for its lifetime.
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

private:
    int fd_;
    bool active_ = false;
    termios saved_{};
};

}  // namespace vboard
