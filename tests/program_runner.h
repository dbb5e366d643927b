// The vboard program run as a child, the way users and scripts run it: on
// a pseudo-terminal served to clients, with its standard error collected,
// and ended by a signal; every wait bounded so that a hang fails the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"

extern char **environ;

namespace testing_support {

using namespace std::chrono_literals;

// Reads from fd until text contains needle, the other end closes, or the
// time is up; returns text.
inline std::string read_until(int fd, const std::string &needle, std::string &text,
                              std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// The child's exit status as a shell shows it (128 + signal if killed), or
// -1 if it had not ended after five seconds and was killed.
inline int wait_for_exit(pid_t child) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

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

// vboard --pty with the given options, standard input and output on
// /dev/null and standard error collected.
class PtyBoard {
public:
    explicit PtyBoard(const std::vector<std::string> &options) {
        int errors[2];
        EXPECT_EQ(::pipe(errors), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
        posix_spawn_file_actions_addclose(&actions, errors[0]);
        std::vector<std::string> words = {VBOARD_PROGRAM, "--pty"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(firmware_path());
        std::vector<char *> argv;
        for (auto &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&child_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(errors[1]);
        errors_ = errors[0];
        read_until(errors_, "\n", messages_);
        std::smatch found;
        if (std::regex_search(messages_, found, std::regex("vboard: console on (/dev/pts/[0-9]+)"))) {
            path_ = found[1];
        }
        EXPECT_FALSE(path_.empty()) << messages_;
    }
    ~PtyBoard() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        ::close(errors_);
    }
    PtyBoard(const PtyBoard &) = delete;
    PtyBoard &operator=(const PtyBoard &) = delete;

    const std::string &path() const { return path_; }
    // Standard error so far, waiting for needle to appear in it.
    const std::string &messages(const std::string &needle = "") {
        if (!needle.empty()) read_until(errors_, needle, messages_);
        return messages_;
    }
    // Sends the signal and returns the exit status.
    int stop(int signal_number) {
        ::kill(child_, signal_number);
        int status = wait_for_exit(child_);
        child_ = -1;
        read_until(errors_, "\xff", messages_, 200ms);  // the rest, up to end of file
        return status;
    }

private:
    pid_t child_ = -1;
    int errors_ = -1;
    std::string messages_;
    std::string path_;
};

inline std::string slurp(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// The program on pipes and files, in a scratch directory of its own.
class PipedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vboard-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // Runs a shell command line, which writes to out() and err() itself,
    // and returns its status and what it wrote there.
    ProgramRun shell(const std::string &command) {
        int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out()), slurp(err())};
    }
    // vboard with these options and the firmware, fed input from a file,
    // within a time limit; redirections, if any, come last and win.
    ProgramRun run(const std::string &options, const std::string &input, const std::string &redirections = "") {
        std::ofstream(dir_ + "/in", std::ios::binary) << input;
        return shell("timeout 20 " + std::string(VBOARD_PROGRAM) + " " + options + " " + firmware_path() + " <" +
                     dir_ + "/in >" + out() + " 2>" + err() + " " + redirections);
    }
    std::string out() const { return dir_ + "/out"; }
    std::string err() const { return dir_ + "/err"; }

    std::string dir_;
};

}  // namespace testing_support
