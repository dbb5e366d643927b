#include "connection.h"

#include "exit_status.h"

namespace montool {

unsigned bit_rate_for_crystal(unsigned crystal_hz) {
    return static_cast<unsigned>(uint64_t{crystal_hz} * 36 / 2 / 1875);
}

Connection::Connection(const ConnectionOptions &options, int interrupt_fd) {
    std::string device = options.port;
    if (options.board) {
        launcher_ = std::make_unique<BoardLauncher>(options.board_command);
        device = launcher_->pty_path();
    }
    if (device.empty()) throw Failure(ExitStatus::USAGE, "no connection: give --port DEVICE or --board");
    port_ = open_port(device, options.line.bit_rate, interrupt_fd);
    line_ = std::make_unique<MonitorLine>(*port_, options.line);
    try {
        // A loader stub that an earlier session left running is ended too.
        line_->synchronise(ExitStatus::NO_MONITOR, true);
    } catch (const Failure &failure) {
        // Only silence is "no monitor": a signal while we waited (or a
        // line that failed) is reported as what it was.
        if (failure.status() != ExitStatus::NO_MONITOR) throw;
        if (std::string_view(failure.what()).starts_with(MonitorLine::BUSY) ||
            std::string_view(failure.what()).starts_with(MonitorLine::NEVER_QUIET)) {
            throw Failure(ExitStatus::NO_MONITOR, device + ": " + failure.what());
        }
        throw Failure(ExitStatus::NO_MONITOR, device + ": no monitor answers at " +
                                                  std::to_string(options.line.bit_rate) + " bit/s");
    }
}

std::vector<std::string> Connection::board_messages() {
    if (launcher_) {
        for (auto &message : launcher_->messages()) messages_.push_back(std::move(message));
    }
    return messages_;
}

bool Connection::board_locked_up() {
    for (const auto &message : board_messages()) {
        if (message.find("lockup") != std::string::npos) return true;
    }
    return false;
}

}  // namespace montool
