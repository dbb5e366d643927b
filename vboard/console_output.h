// The console's output end on the host: standard output (a pipe, a file, a
// terminal) or a pseudo-terminal's master. Writing never blocks the board:
// what the descriptor does not take at once stays on the serial line, and
// the session waits for the descriptor to take more.
#pragma once

#include <cstddef>
#include <string_view>

namespace vboard {

class ConsoleOutput {
public:
    struct Written {
        size_t taken;    // off the line: written, or dropped
        size_t dropped;  // of those, lost with no client on the pty
    };

    // fd stays the caller's; a private non-blocking descriptor for the same
    // pipe or terminal is opened where one can be.
    ConsoleOutput(int fd, bool pty);
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput &) = delete;
    ConsoleOutput &operator=(const ConsoleOutput &) = delete;

    // What the descriptor takes now. A pty with no client takes all and
    // drops it, as a serial line with nothing plugged in.
    Written write(std::string_view bytes);
    // The descriptor to wait on for room (POLLOUT), or for a pty's client
    // to leave (POLLHUP).
    int fd() const { return fd_; }
    // The error of a write that failed, 0 if none has.
    int error() const { return error_; }
    bool client_attached() const;

private:
    int fd_;
    bool own_ = false;
    bool pty_;
    int error_ = 0;
};

}  // namespace vboard
