// Exit statuses of montool, and the error that carries one up to main.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>

#include "host_exit_status.h"

namespace montool {

// The statuses both host programs share, and the tool's own 3 and 4.
enum class ExitStatus {
    DONE = host_common::EXIT_DONE,
    FAILED = host_common::EXIT_FAILED,  // a transfer or a verify failed, a file is bad, an output unwritable
    USAGE = host_common::EXIT_USAGE,    // bad options or arguments, an address the monitor cannot write
    NO_MONITOR = 3,                     // no port, or nothing answers on it
    LOCKED_UP = 4,                      // the monitor stopped answering: the target is locked up or runs on
    HUNG_UP = host_common::exit_for_signal(SIGHUP),
    INTERRUPTED = host_common::exit_for_signal(SIGINT),
    TERMINATED = host_common::exit_for_signal(SIGTERM),
};

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

// Whether a signal, not the work, ended the tool.
constexpr bool stopped_by_signal(ExitStatus status) { return exit_code(status) > host_common::EXIT_SIGNAL_BASE; }

class Failure : public std::runtime_error {
public:
    Failure(ExitStatus status, const std::string &message) : std::runtime_error(message), status_(status) {}
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

}  // namespace montool
