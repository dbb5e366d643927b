// The board program serving its console on a pseudo-terminal, with its
// standard error collected, and clients that open that terminal as a
// terminal program does. Every wait is bounded so that a hang fails a test.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "build_files.h"
#include "child_process.h"

namespace testing_support {

// Sets a terminal raw, as a terminal program does; false if it is no
// terminal.
inline bool make_raw(int fd) {
    termios mode;
    if (tcgetattr(fd, &mode) != 0) return false;
    cfmakeraw(&mode);
    return tcsetattr(fd, TCSANOW, &mode) == 0;
}

struct PtyStart {
    // At the pace of the real board instead of as fast as the host goes.
    bool realtime = false;
    // How long the board may take to name its terminal.
    std::chrono::milliseconds limit = std::chrono::seconds(5);
};

// vboard --pty with the given options and the firmware, standard input at
// its end. Throws std::runtime_error, with what the board said, when it
// names no terminal: nothing a test or a benchmark does after that means
// anything.
class BoardOnPty {
public:
    explicit BoardOnPty(const std::vector<std::string> &options = {}, PtyStart start = {})
        : process_(argv(options, start)) {
        process_.close_input();
        // Other notices (the debug port's) may come first.
        const auto deadline = std::chrono::steady_clock::now() + start.limit;
        read_until(process_.errors(), "console on ", messages_, start.limit);
        const size_t from = std::min(messages_.find("console on "), messages_.size());
        while (messages_.find('\n', from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            read_until(process_.errors(), "\x01 never", messages_, std::chrono::milliseconds(10));
        }
        std::smatch found;
        if (!std::regex_search(messages_, found, std::regex("vboard: console on (/dev/pts/[0-9]+)"))) {
            throw std::runtime_error("no pseudo-terminal named in: " + messages_);
        }
        path_ = found[1];
    }

    ChildProcess &process() { return process_; }
    const std::string &path() const { return path_; }

    // Standard error so far, once needle has appeared in it (or the wait
    // is over).
    const std::string &messages(const std::string &needle = "") {
        if (!needle.empty()) read_until(process_.errors(), needle, messages_);
        return messages_;
    }

    // Sends the signal and returns the exit status, -1 if the board did not
    // end within five seconds.
    int stop(int signal_number) {
        process_.send_signal(signal_number);
        int status = process_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or(-1);
        read_until(process_.errors(), std::string_view("\0", 1), messages_, std::chrono::milliseconds(200));
        return status;
    }

    // A client's descriptor, raw as a terminal program sets it; the caller
    // closes it.
    int open_client() const {
        int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) throw std::runtime_error("cannot open " + path_);
        make_raw(fd);
        return fd;
    }

private:
    static std::vector<std::string> argv(const std::vector<std::string> &options, PtyStart start) {
        std::vector<std::string> words = {board_program(), "--pty"};
        if (start.realtime) words.push_back("--realtime");
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(firmware_path());
        return words;
    }

    ChildProcess process_;
    std::string messages_;
    std::string path_;
};

}  // namespace testing_support
