// montool console in a terminal: the test is the terminal (the master side
// of a pseudo-terminal), the board another pty. Lines are edited locally and
// reach the monitor only on Enter.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "montool_session.h"

using ::testing::HasSubstr;

namespace {

using namespace std::chrono_literals;

class ConsoleInATerminal : public ::testing::Test {
protected:
    ConsoleInATerminal() : board_({}, testing_support::REALTIME_BOARD) {}

    // montool with its standard streams on the test's terminal.
    // own_board: the tool's own --board instead of the test's.
    void start(const std::vector<std::string> &subcommand, bool own_board = false) {
        int slave = -1;
        EXPECT_EQ(::openpty(&terminal_, &slave, nullptr, nullptr, nullptr), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
        std::string port = board_.path();
        std::vector<std::string> words = {MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--port", port};
        if (own_board) {
            words = {MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--vboard", VBOARD_PROGRAM, "--image",
                     testing_support::firmware_path(), "--board"};
        }
        words.insert(words.end(), subcommand.begin(), subcommand.end());
        if (own_board) words.insert(words.end(), {"--", "--realtime"});
        std::vector<char *> argv;
        for (auto &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&child_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
    }
    ~ConsoleInATerminal() override {
        int status;
        if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, &status, 0);
        }
        ::close(terminal_);
    }

    void type(const std::string &keys) { ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // What the terminal shows until `needle` appears, or five seconds.
    std::string screen_until(const std::string &needle) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (screen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready = {terminal_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char buffer[1024];
            ssize_t got = ::read(terminal_, buffer, sizeof buffer);
            if (got <= 0) break;
            screen_.append(buffer, static_cast<size_t>(got));
        }
        return screen_;
    }

    int exit_status() {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            screen_until("\x01");  // keeps the terminal drained meanwhile
            // Once the child has closed the terminal, reading it returns at
            // once: without a pause the tries would be over before a slower
            // exit (the sanitizers' leak check) is done.
            std::this_thread::sleep_for(10ms);
        }
        return -1000;
    }

    testing_support::BoardOnPty board_;
    int terminal_ = -1;
    pid_t child_ = -1;
    std::string screen_;
};

TEST_F(ConsoleInATerminal, TypoMendedBeforeTheMonitorSeesIt) {
    start({"console"});
    ASSERT_THAT(screen_until("monitor> "), HasSubstr("monitor> ")) << screen_;
    // "mw 1fff0000 7" typed as "mw 1fff0000 77", one character taken back.
    type("mw 1fff0000 77\x7f\r");
    screen_until("monitor> mw");
    type("dw 1fff0000 1fff0003\r");
    EXPECT_THAT(screen_until("   ....            "),
                HasSubstr("1fff0000: 00000007                              ....            "))
        << screen_;
    type(".quit\r");
    EXPECT_EQ(exit_status(), 0);
}

TEST_F(ConsoleInATerminal, LocalCommandsAndOverlongLines) {
    start({"console"});
    screen_until("monitor> ");
    type(std::string(80, 'd') + "\r");
    EXPECT_THAT(screen_until("79 characters at most"),
                HasSubstr("not sent: the monitor takes lines of 79 characters at most"))
        << screen_;
    type(".frobnicate\r");
    EXPECT_THAT(screen_until("(.help lists them)"), HasSubstr("unknown or incomplete command .frobnicate")) << screen_;
    type(".run 1fff0000\r");
    EXPECT_THAT(screen_until("must be odd"), HasSubstr("must be odd")) << screen_;
    type(".quit\r");
    EXPECT_EQ(exit_status(), 0);
}

// The tool's own board locks up under a call: the session ends there with
// the board's report, instead of freezing at the next line while retries
// wait out a monitor that cannot answer.
TEST_F(ConsoleInATerminal, ALockupOfTheToolsOwnBoardEndsTheSessionWithItsReport) {
    start({"console"}, true);
    screen_until("monitor> ");
    type("g 1fff1000\r");
    const std::string &seen = screen_until("answers nothing until it is reset");
    EXPECT_NE(seen.find("vboard: lockup: usage fault: invalid state (branch to an even address) at pc 0x1fff1000"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("montool: the board locked up; its monitor answers nothing until it is reset"),
              std::string::npos)
        << seen;
    EXPECT_EQ(exit_status(), 4);
}

// A dot command loads a file (through the stub, at this size), and the
// monitor answers at its prompt afterwards.
TEST_F(ConsoleInATerminal, DotLoadThenMonitorCommands) {
    auto data = testing_support::random_bytes(2048, 71);
    data[0] = 0x78, data[1] = 0x56, data[2] = 0x34, data[3] = 0x12;
    std::string input = testing_support::test_file("dot_load.bin", testing_support::as_string(data));
    start({"console"});
    screen_until("monitor> ");
    type(".load " + input + " 1fff1000\r");
    screen_until("montool: loaded 2048 bytes");
    type("dw 1fff1000 1fff1003\r");
    EXPECT_THAT(screen_until("1fff1000: 12345678"), HasSubstr("1fff1000: 12345678")) << screen_;
    type(".quit\r");
    EXPECT_EQ(exit_status(), 0);
}

// On a terminal a transfer shows its progress and ends with its rate.
TEST_F(ConsoleInATerminal, ProgressBarOnATerminal) {
    std::string input =
        testing_support::test_file("progress.bin", testing_support::as_string(testing_support::random_bytes(8192, 61)));
    start({"load", input, "--at", "1fff1000"});
    std::string screen = screen_until("montool: loaded 8192 bytes");
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\rload \[#*\.*\] [0-9.]+ (B|KiB) / 8192 B  [0-9]+ B/s \([0-9]+% of the line\)  [0-9]+:[0-9]{2} left)")))
        << screen;
    EXPECT_EQ(exit_status(), 0);
}

}  // namespace
