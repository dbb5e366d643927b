// The vboard program in the sessions people run: a terminal program on its
// pseudo-terminal, and the user's own terminal with the reset and quit keys.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "board_fixture.h"
#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_until;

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

void set_raw(int fd) {
    termios mode;
    ASSERT_EQ(tcgetattr(fd, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &mode), 0);
}

// What a terminal program does: open the port, set it raw, type a line,
// read the answer, close.
std::string talk(const std::string &path, const std::string &typed, const std::string &until) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << path;
    set_raw(fd);
    EXPECT_EQ(::write(fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string answer;
    read_until(fd, until, answer);
    ::close(fd);
    return answer;
}

TEST(PtySession, ClientsAttachDetachAndAttachAgain) {
    testing_support::ChildProcess board(
        {testing_support::board_program(), "--pty", testing_support::firmware_path()});
    board.close_input();

    std::string messages;
    read_until(board.errors(), "\n", messages);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(messages, found, std::regex("vboard: console on (/dev/pts/[0-9]+)\n"))) << messages;
    std::string path = found[1];

    // The first prompt may or may not have gone out before this client
    // came; a fresh line gets one either way.
    std::string first = talk(path, "\r", "\r\nerror.\r\nmonitor> ");
    EXPECT_TRUE(first == "\r\nerror.\r\nmonitor> " || first == "monitor> \r\nerror.\r\nmonitor> ") << first;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(talk(path, "ib e000ed03\r", "monitor> "), "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ");
    // and a third client, after the second has gone
    EXPECT_EQ(talk(path, "q\r", "monitor> "), "q\r\nmonitor> ");

    board.send_signal(SIGTERM);
    EXPECT_EQ(board.wait_until(std::chrono::steady_clock::now() + 5s), 0);
}

class TerminalSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string program = testing_support::board_program(), image = testing_support::firmware_path();
        child_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::execl(program.c_str(), program.c_str(), image.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        expect("monitor> ");
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        } else {
            // The board has quit: nothing may have followed what the test
            // expected to see.
            read_until(terminal_, std::string_view("\0", 1), screen_, 500ms);
            EXPECT_EQ(screen_, "") << "left on the screen";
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
    int quit() {
        type("\x1d");
        int status = wait_for_exit(child_);
        child_ = -1;
        return status;
    }

    int terminal_ = -1;
    pid_t child_ = -1;
    std::string screen_;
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

}  // namespace
