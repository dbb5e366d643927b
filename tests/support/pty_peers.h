// The peers of the board's pseudo-terminal: the board program serving it,
// with its standard error collected and a signal to end it, and a terminal
// program as a client. Every wait is bounded so that a hang fails a test.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "child_process.h"

namespace testing_support {

inline void set_raw(int fd) {
    termios mode;
    ASSERT_EQ(tcgetattr(fd, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &mode), 0);
}

// A terminal program on the board's pty: opens it and sets it raw.
class PtyClient {
public:
    explicit PtyClient(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        EXPECT_GE(fd_, 0) << path;
        if (fd_ >= 0) set_raw(fd_);
    }
    ~PtyClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PtyClient(const PtyClient &) = delete;
    PtyClient &operator=(const PtyClient &) = delete;

    void type(const std::string &keys) {
        EXPECT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Everything received since the last call, up to and including text.
    std::string expect(const std::string &text) {
        read_until(fd_, text, seen_);
        size_t end = seen_.find(text);
        EXPECT_NE(end, std::string::npos) << "waiting for " << text << " in " << seen_;
        std::string part = seen_.substr(0, end == std::string::npos ? seen_.size() : end + text.size());
        seen_.erase(0, part.size());
        return part;
    }

private:
    int fd_;
    std::string seen_;
};

// What a terminal program does for one exchange: open, type, read the
// answer, close.
inline std::string talk(const std::string &path, const std::string &typed, const std::string &until) {
    PtyClient client(path);
    client.type(typed);
    return client.expect(until);
}

// vboard --pty with the given options and the firmware, standard input at
// its end and standard error collected.
class PtyBoard {
public:
    explicit PtyBoard(const std::vector<std::string> &options) : child_(argv(options)) {
        child_.close_input();
        read_until(child_.errors(), "\n", messages_);
        std::smatch found;
        if (std::regex_search(messages_, found, std::regex("vboard: console on (/dev/pts/[0-9]+)"))) {
            path_ = found[1];
        }
        EXPECT_FALSE(path_.empty()) << messages_;
    }

    const std::string &path() const { return path_; }
    // Standard error so far, once needle has appeared in it (or the wait
    // is over).
    const std::string &messages(const std::string &needle = "") {
        if (!needle.empty()) read_until(child_.errors(), needle, messages_);
        return messages_;
    }
    // Sends the signal and returns the exit status, -1 if the board did not
    // end within five seconds.
    int stop(int signal_number) {
        child_.send_signal(signal_number);
        int status = child_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or(-1);
        read_until(child_.errors(), std::string_view("\0", 1), messages_, std::chrono::milliseconds(200));
        return status;
    }

private:
    static std::vector<std::string> argv(const std::vector<std::string> &options) {
        std::vector<std::string> words = {board_program(), "--pty"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(firmware_path());
        return words;
    }

    ChildProcess child_;
    std::string messages_;
    std::string path_;
};

}  // namespace testing_support
