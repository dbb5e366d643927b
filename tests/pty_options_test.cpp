// The pty options a user's scripts and terminal programs rely on: a link
// with one name, a core held until the first client, and a lockup that
// resets to a fresh prompt.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "program_run.h"
#include "pty_peers.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

bool exists(const std::string &path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

std::string link_target(const std::string &path) {
    char target[256] = {};
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

class PtyLinkOnSignal : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    TemporaryDirectory dir_;
};

TEST_P(PtyLinkOnSignal, LinkLeadsToTheConsoleAndGoesAtExit) {
    const auto [signal_number, status] = GetParam();
    const std::string link = dir_ / "console";
    // A link left by a board that was killed is replaced.
    ASSERT_EQ(::symlink("/dev/pts/nothing", link.c_str()), 0);
    BoardOnPty board({"--pty-link", link});
    EXPECT_EQ(link_target(link), board.path());
    EXPECT_THAT(board.messages(), HasSubstr("vboard: console on " + board.path() + " (" + link + ")\n"))
        << board.messages();
    std::string first = talk(link, "\r", "\r\nerror.\r\nmonitor> ");
    EXPECT_THAT(first, HasSubstr("\r\nerror.\r\nmonitor> ")) << first;
    EXPECT_EQ(board.stop(signal_number), status);
    EXPECT_FALSE(exists(link));
}

INSTANTIATE_TEST_SUITE_P(Signals, PtyLinkOnSignal,
                         ::testing::Values(std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}));

TEST(PtyLink, SomethingElseAtThePathIsKeptAndRefused) {
    TemporaryDirectory dir;
    const std::string path = dir / "notes";
    std::ofstream(path) << "notes";
    ProgramRun result = run_program({"--pty", "--pty-link", path, firmware_path()}, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("vboard: cannot make the link " + path + ": File exists\n")) << result.err;
    EXPECT_EQ(file_contents(path), "notes");
}

// A second board given the name of a running board's link leaves it be:
// scripts that use the name still reach the first board.
TEST(PtyLink, ALiveBoardsLinkIsNotTakenOver) {
    TemporaryDirectory dir;
    const std::string link = dir / "board";
    BoardOnPty first({"--pty-link", link});
    ASSERT_EQ(link_target(link), first.path());
    RunOptions quick;
    quick.time_limit = 5s;  // a board that takes the name runs until it is stopped
    ProgramRun second = run_program({"--pty", "--pty-link", link, firmware_path()}, "", quick);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.err.ends_with("vboard: cannot make the link " + link + ": it leads to " + first.path() +
                                     ", which another board (or terminal) still has open\n"))
        << second.err;
    EXPECT_EQ(link_target(link), first.path());
    EXPECT_EQ(first.stop(SIGTERM), 143);
}

// Only a link to a pseudo-terminal, or to nothing, can be one a board left
// behind; a link the user made to a file or a real serial port stays.
TEST(PtyLink, ALinkToSomethingElseIsKeptAndRefused) {
    TemporaryDirectory dir;
    const std::string notes = dir / "notes";
    const std::string path = dir / "board";
    std::ofstream(notes) << "notes";
    ASSERT_EQ(::symlink(notes.c_str(), path.c_str()), 0);
    RunOptions quick;
    quick.time_limit = 5s;  // a board that takes the name runs until it is stopped
    ProgramRun result = run_program({"--pty", "--pty-link", path, firmware_path()}, "", quick);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("vboard: cannot make the link " + path + ": File exists\n")) << result.err;
    EXPECT_EQ(link_target(path), notes);
    EXPECT_EQ(file_contents(notes), "notes");
}

TEST(WaitClient, TheFirstClientSeesTheBootPrompt) {
    BoardOnPty board({"--wait-client"});
    std::this_thread::sleep_for(300ms);
    // Held in reset: the firmware has not even set up its serial channel.
    EXPECT_THAT(board.messages(), Not(HasSubstr("console at"))) << board.messages();
    PtyClient client(board.path());
    EXPECT_EQ(client.expect("monitor> "), "monitor> ");
    EXPECT_THAT(board.messages("bit/s"), HasSubstr("vboard: console at 38400 bit/s"));
    EXPECT_EQ(board.stop(SIGTERM), 143);
}

TEST(OnLockupReset, ThePtyClientGetsAFreshPrompt) {
    BoardOnPty board({"--wait-client", "--on-lockup", "reset"});
    PtyClient client(board.path());
    client.expect("monitor> ");
    client.type("g 1fff1000\r");
    EXPECT_EQ(client.expect("monitor> "), "g 1fff1000\r\nmonitor> ");
    const std::string &messages = board.messages("reset after the lockup\n");
    size_t lockup = messages.find("vboard: lockup: usage fault: invalid state (branch to an even address) at pc "
                                  "0x1fff1000\n");
    EXPECT_NE(lockup, std::string::npos) << messages;
    EXPECT_GT(messages.find("vboard: reset after the lockup\n"), lockup) << messages;
    client.type("ib e000ed03\r");
    EXPECT_EQ(client.expect("monitor> "), "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ");
    EXPECT_EQ(board.stop(SIGTERM), 143);
}

// Nobody is on the pty when the board boots: the prompt goes nowhere, as on
// an unplugged cable, and the board says so once and counts it.
TEST(PtyStatistics, OutputWithNoClientIsSaidOnceAndCounted) {
    BoardOnPty board({"--stats"});
    const std::string said = "vboard: console output lost: no client on the pseudo-terminal";
    board.messages(said);
    EXPECT_EQ(talk(board.path(), "q\r", "monitor> "), "q\r\nmonitor> ");
    EXPECT_EQ(board.stop(SIGTERM), 143);
    const std::string &messages = board.messages();
    size_t at = messages.find(said);
    EXPECT_NE(at, std::string::npos) << messages;
    EXPECT_EQ(messages.find(said, at + 1), std::string::npos) << messages;
    EXPECT_THAT(
        messages,
        HasSubstr("vboard: console bytes received: 2, delivered to the firmware: 2, sent: 21\n"
                  "vboard: console bytes lost to overrun: 0, to a reset: 0, dropped with nobody listening: 9\n"))
        << messages;
}

}  // namespace
