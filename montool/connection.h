// The tool's way to the monitor: a serial port, or a virtual board that the
// tool starts itself; and the monitor brought to its prompt on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board_launcher.h"
#include "monitor_line.h"
#include "serial_port.h"

namespace montool {

struct ConnectionOptions {
    std::string port;
    bool board = false;
    BoardCommand board_command;
    LineSettings line;
};

// The console bit rate the firmware sets up: crystal × 36 / 2 / 1875.
unsigned bit_rate_for_crystal(unsigned crystal_hz);

class Connection {
public:
    Connection(const ConnectionOptions &options, int interrupt_fd);
    MonitorLine &line() { return *line_; }
    // What the board said (a lock-up report), empty for a real port.
    std::vector<std::string> board_messages();
    bool board_locked_up();

private:
    std::unique_ptr<BoardLauncher> launcher_;
    std::unique_ptr<Link> port_;
    std::unique_ptr<MonitorLine> line_;
    std::vector<std::string> messages_;
};

}  // namespace montool
