// vboard on a pseudo-terminal in realtime, started as a user would start it,
// for as long as the object lives; its pty's path is read from its message.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

extern char **environ;

namespace testing_support {

class VirtualBoard {
public:
    explicit VirtualBoard(std::vector<std::string> options) {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0) return;
        std::vector<std::string> words = {VBOARD_PROGRAM, "--pty", "--realtime"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(std::string(FIRMWARE_DIR) + "/firmware.elf");
        std::vector<char *> argv;
        for (auto &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
        if (posix_spawn(&child_, argv[0], &actions, nullptr, argv.data(), environ) != 0) child_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(errors[1]);
        errors_ = errors[0];
        std::string said;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::smatch found;
        while (std::chrono::steady_clock::now() < deadline &&
               !std::regex_search(said, found, std::regex("console on (\\S+)\n"))) {
            pollfd ready = {errors_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[512];
            ssize_t got = ::read(errors_, buffer, sizeof buffer);
            if (got <= 0) break;
            said.append(buffer, static_cast<size_t>(got));
        }
        path_ = found.size() > 1 ? found[1].str() : "";
        said_ = said;
    }
    ~VirtualBoard() { stop(); }

    // Stops the board and returns what it said on standard error since it
    // started (with --stats, its figures).
    std::string stop() {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            int status;
            ::waitpid(child_, &status, 0);
            child_ = -1;
            char buffer[512];
            for (ssize_t got; (got = ::read(errors_, buffer, sizeof buffer)) > 0;) {
                said_.append(buffer, static_cast<size_t>(got));
            }
            ::close(errors_);
        }
        return said_;
    }
    // Empty if the board did not start; then said() tells why.
    const std::string &path() const { return path_; }
    const std::string &said() const { return said_; }

private:
    pid_t child_ = -1;
    int errors_ = -1;
    std::string path_;
    std::string said_;
};

}  // namespace testing_support
