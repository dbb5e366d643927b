// Where the firmware's console bytes go on the host: standard output, the
// user's terminal or a pseudo-terminal's master. Writing never blocks the
// board: what the descriptor does not take at once stays on the serial
// line, and the session waits for the descriptor to take more. It keeps
// track of where the line stands, so that a board message starts on a line
// of its own, and of a write that failed, which ends the session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "line_faults.h"
#include "serial_line.h"

namespace vboard {

class ConsoleOutput {
public:
    // fd stays the caller's; a private non-blocking descriptor for the same
    // pipe or terminal is opened where one can be. A pty's output may find
    // nobody attached; what goes nowhere then is counted on the line.
    // faults: where the line fault for testing peers that loses bytes on
    // the way out draws which; none for a line without faults.
    ConsoleOutput(int fd, bool pty, SerialLine &line, LineFaultDraw *faults = nullptr);
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput &) = delete;
    ConsoleOutput &operator=(const ConsoleOutput &) = delete;

    // Writes what the descriptor takes now and returns how many bytes are
    // off the line: written, dropped with no client on the pty, or lost to
    // a write that failed.
    size_t deliver(std::string_view bytes);
    // Bytes the line fault let through that the descriptor has not taken
    // yet; they go before anything else the line offers.
    bool holding() const { return !faulted_.empty(); }
    void write_held();
    // On a terminal, ends the line the console left open.
    void start_line();
    bool client_attached() const;
    // The descriptor to wait on for room (POLLOUT), or for a pty's client
    // to leave (POLLHUP).
    int fd() const { return fd_; }
    // The errno of the write that failed, or 0.
    int error() const { return error_; }

private:
    size_t deliver_faulted(std::string_view bytes);
    size_t write(std::string_view bytes);
    size_t write_out(std::string_view bytes);

    int fd_;
    bool own_ = false;
    bool pty_;
    bool terminal_;
    SerialLine &line_;
    int error_ = 0;
    bool at_line_start_ = true;
    LineFaultDraw *faults_;
    // Each byte's fate is drawn once, however often the line offers it.
    std::string faulted_;
};

}  // namespace vboard
