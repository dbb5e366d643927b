// A program on a terminal of its own, as a user starts it from a shell:
// the test holds the terminal's other side, types there and reads what the
// program shows. Every wait is bounded so that a hang fails a test.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_files.h"
#include "child_process.h"
#include "received_text.h"

namespace testing_support {

// The exit status once the child has ended, -1 (and the child killed) if
// it has not within five seconds.
inline int wait_for_exit(pid_t child) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// The program on a terminal of its own (forkpty), as a user starts it.
class ProgramOnTerminal : public ::testing::Test {
protected:
    // Runs argv[0] with the rest as its arguments.
    void launch(std::vector<std::string> argv) {
        child_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            std::vector<char *> words;
            for (auto &word : argv) words.push_back(word.data());
            words.push_back(nullptr);
            ::execv(words[0], words.data());
            ::_exit(127);
        }
    }
    void launch_board(const std::vector<std::string> &options) {
        std::vector<std::string> argv = {board_program()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(firmware_path());
        launch(argv);
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        } else {
            // The program has ended: nothing may have followed what the
            // test expected to see.
            EXPECT_EQ(rest(), "") << "left on the screen";
        }
        ::close(terminal_);
    }

    void type(const std::string &keys) { ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Everything seen since the last expectation, up to and including text.
    std::string expect(const std::string &text) { return take_through(terminal_, text, screen_); }
    int wait_for_end() {
        int status = wait_for_exit(child_);
        child_ = -1;
        return status;
    }
    // What the program wrote after the last expectation, to its end.
    std::string rest() {
        read_until(terminal_, std::string_view("\0", 1), screen_, std::chrono::milliseconds(500));
        return std::exchange(screen_, {});
    }
    int quit() {
        type("\x1d");
        return wait_for_end();
    }

    int terminal_ = -1;
    pid_t child_ = -1;
    std::string screen_;
};

}  // namespace testing_support
