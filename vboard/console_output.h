// Where the firmware's console bytes go on the host: standard output, the
// user's terminal or a pseudo-terminal. It keeps track of where the line
// stands, so that a board message starts on a line of its own, and of a
// write that failed, which ends the session.
#pragma once

#include <string_view>

#include "serial_line.h"

namespace vboard {

class ConsoleOutput {
public:
    // A pty's output may find nobody attached; what goes nowhere then is
    // counted on the line.
    ConsoleOutput(int fd, bool pty, SerialLine &line);

    void deliver(std::string_view bytes);
    // On a terminal, ends the line the console left open.
    void start_line();
    bool client_attached() const;
    // The errno of the write that failed, or 0.
    int error() const { return error_; }

private:
    void write_out(std::string_view bytes);

    int fd_;
    bool pty_;
    bool terminal_;
    SerialLine &line_;
    int error_ = 0;
    bool at_line_start_ = true;
};

}  // namespace vboard
