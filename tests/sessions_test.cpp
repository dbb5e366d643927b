// The vboard program in the sessions people run: a terminal program on its
// pseudo-terminal, and the user's own terminal with the reset and quit keys.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "pty_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

int wait_for_exit(pid_t child) {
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

TEST(PtySession, ClientsAttachDetachAndAttachAgain) {
    BoardOnPty board;
    // The first prompt may or may not have gone out before this client
    // came; a fresh line gets one either way.
    std::string first = talk(board.path(), "\r", "\r\nerror.\r\nmonitor> ");
    EXPECT_TRUE(first == "\r\nerror.\r\nmonitor> " || first == "monitor> \r\nerror.\r\nmonitor> ") << first;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(talk(board.path(), "ib e000ed03\r", "monitor> "), "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ");
    // and a third client, after the second has gone
    EXPECT_EQ(talk(board.path(), "q\r", "monitor> "), "q\r\nmonitor> ");
    EXPECT_EQ(board.stop(SIGTERM), 143);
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
    std::string expect(const std::string &text) {
        read_until(terminal_, text, screen_);
        size_t end = screen_.find(text);
        EXPECT_NE(end, std::string::npos) << "waiting for " << text << " in " << screen_;
        std::string seen = screen_.substr(0, end == std::string::npos ? screen_.size() : end + text.size());
        screen_.erase(0, seen.size());
        return seen;
    }
    int wait_for_end() {
        int status = wait_for_exit(child_);
        child_ = -1;
        return status;
    }
    // What the program wrote after the last expectation, to its end.
    std::string rest() {
        read_until(terminal_, std::string_view("\0", 1), screen_, 500ms);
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

class TerminalSession : public ProgramOnTerminal {
protected:
    void SetUp() override {
        launch_board({});
        expect("monitor> ");
    }
};

TEST_F(TerminalSession, KeysAreShownAndResetBootsAFreshPrompt) {
    type("db 1fff0000 1fff000f\r");
    expect("monitor> ");
    type("\x14");  // Ctrl-T
    std::string after_reset = expect("monitor> ");
    EXPECT_NE(after_reset.find("vboard: reset\r\n"), std::string::npos) << after_reset;
    type("q\r");
    EXPECT_EQ(expect("monitor> "), "q\r\nmonitor> ");
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(rest(), "\r\n");  // the shell's prompt starts on a line of its own
}

TEST_F(TerminalSession, LockupWaitsForResetOrQuit) {
    type("g 100\r");
    std::string lockup = expect("Ctrl-T resets the board, Ctrl-] quits\r\n");
    EXPECT_NE(lockup.find("vboard: lockup: usage fault: invalid state"), std::string::npos) << lockup;
    // Keys typed now reach nothing; reset brings the monitor back.
    type("xyz");
    type("\x14");
    std::string after_reset = expect("monitor> ");
    EXPECT_EQ(after_reset.find("xyz"), std::string::npos) << after_reset;
    type("g 100\r");
    expect("Ctrl-] quits\r\n");
    EXPECT_EQ(quit(), 3);
}

TEST_F(ProgramOnTerminal, PipeSessionLeavesTheShellPromptOnALineOfItsOwn) {
    launch({"/bin/sh", "-c", "printf 'q\\r' | exec " + board_program() + " --quiet " + firmware_path()});
    EXPECT_EQ(wait_for_end(), 0);
    // The terminal is not raw here, so it turns each LF into CR LF.
    EXPECT_EQ(rest(), "monitor> q\r\r\nmonitor> \r\r\n");
}

// With --pty, the board's own terminal keeps the reset and quit keys while
// a client uses the console.
class PtyWithOwnTerminal : public ProgramOnTerminal {
protected:
    void SetUp() override {
        launch_board({"--pty", "--wait-client"});
        std::smatch found;
        std::string banner = expect("\r\n");
        ASSERT_TRUE(std::regex_search(banner, found, std::regex("vboard: console on (/dev/pts/[0-9]+)"))) << banner;
        client_.emplace(found[1]);
        client_->expect("monitor> ");
    }
    std::optional<PtyClient> client_;
};

TEST_F(PtyWithOwnTerminal, ResetKeyBootsAFreshPromptForTheClientAndQuitEnds) {
    type("\x14");
    expect("vboard: reset\r\nvboard: console at 38400 bit/s");
    expect("\r\n");
    EXPECT_EQ(client_->expect("monitor> "), "monitor> ");
    client_->type("q\r");
    EXPECT_EQ(client_->expect("monitor> "), "q\r\nmonitor> ");
    EXPECT_EQ(quit(), 0);
}

TEST_F(PtyWithOwnTerminal, LockupWaitsForTheKeysHere) {
    client_->type("g 100\r");
    std::string lockup = expect("Ctrl-T resets the board, Ctrl-] quits\r\n");
    EXPECT_NE(lockup.find("vboard: lockup: usage fault: invalid state"), std::string::npos) << lockup;
    type("\x14");
    EXPECT_EQ(client_->expect("monitor> "), "g 100\r\nmonitor> ");
    client_->type("g 100\r");
    expect("Ctrl-] quits\r\n");
    EXPECT_EQ(quit(), 3);
}

}  // namespace
