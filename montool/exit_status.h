// Exit statuses of montool, and the error that carries one up to main.
#pragma once

#include <stdexcept>
#include <string>

namespace montool {

enum class ExitStatus {
    DONE = 0,
    FAILED = 1,        // a transfer or a verify failed, or a file is bad
    USAGE = 2,         // bad options or arguments, an address the monitor cannot write
    NO_MONITOR = 3,    // no port, or nothing answers on it
    LOCKED_UP = 4,     // the monitor stopped answering: the target is locked up or runs on
    INTERRUPTED = 130,
};

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

class Failure : public std::runtime_error {
public:
    Failure(ExitStatus status, const std::string &message) : std::runtime_error(message), status_(status) {}
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

}  // namespace montool
