// The vboard program in the sessions people run: a terminal program on its
// pseudo-terminal, and the user's own terminal with the reset and quit keys.
#include <gmock/gmock.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "program_on_terminal.h"
#include "pty_peers.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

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
    EXPECT_THAT(after_reset, HasSubstr("vboard: reset\r\n")) << after_reset;
    type("q\r");
    EXPECT_EQ(expect("monitor> "), "q\r\nmonitor> ");
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(rest(), "\r\n");  // the shell's prompt starts on a line of its own
}

TEST_F(TerminalSession, LockupWaitsForResetOrQuit) {
    type("g 100\r");
    std::string lockup = expect("Ctrl-T resets the board, Ctrl-] quits\r\n");
    EXPECT_THAT(lockup, HasSubstr("vboard: lockup: usage fault: invalid state")) << lockup;
    // Keys typed now reach nothing; reset brings the monitor back.
    type("xyz");
    type("\x14");
    std::string after_reset = expect("monitor> ");
    EXPECT_THAT(after_reset, Not(HasSubstr("xyz"))) << after_reset;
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
    EXPECT_THAT(lockup, HasSubstr("vboard: lockup: usage fault: invalid state")) << lockup;
    type("\x14");
    EXPECT_EQ(client_->expect("monitor> "), "g 100\r\nmonitor> ");
    client_->type("g 100\r");
    expect("Ctrl-] quits\r\n");
    EXPECT_EQ(quit(), 3);
}

}  // namespace
