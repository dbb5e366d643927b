// vboard on a pseudo-terminal in realtime, started as a user would start it,
// for as long as the object lives; its pty's path is read from its message.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

class VirtualBoard {
public:
    explicit VirtualBoard(const std::vector<std::string> &options) {
        std::vector<std::string> argv = {VBOARD_PROGRAM, "--pty", "--realtime"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(std::string(FIRMWARE_DIR) + "/firmware.elf");
        child_ = std::make_unique<ChildProcess>(argv);
        std::smatch found;
        read_until(child_->errors(), "\n", said_, std::chrono::seconds(10));
        if (std::regex_search(said_, found, std::regex("console on (\\S+)\n"))) path_ = found[1].str();
    }

    // Empty if the board did not start; then said() tells why.
    const std::string &path() const { return path_; }
    const std::string &said() const { return said_; }

    // Stops the board and returns what it said on standard error since it
    // started (with --stats, its figures).
    std::string stop() {
        if (child_) {
            child_->send_signal(SIGTERM);
            read_until(child_->errors(), "\x01", said_, std::chrono::seconds(5));
            child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            child_.reset();
        }
        return said_;
    }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string path_;
    std::string said_;
};

}  // namespace testing_support
