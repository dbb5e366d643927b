// A terminal program on the board's pseudo-terminal gets every byte of a
// long answer, whether it reads as fast as it can or stops for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "board_on_pty.h"
#include "console_dumps.h"

using ::testing::HasSubstr;

namespace {

using namespace std::chrono_literals;
using testing_support::BoardOnPty;
using testing_support::expect_same;
using testing_support::pipe_answer;
using testing_support::read_bytes;

class PtyOutput : public ::testing::Test {
protected:
    // Types the command once the board is up and skips the first prompt
    // if it came.
    int start(const std::string &command) {
        int client = board_.open_client();
        std::this_thread::sleep_for(200ms);
        std::string first = read_bytes(client, 9, 300ms);
        EXPECT_TRUE(first == "" || first == "monitor> ") << first;
        EXPECT_EQ(::write(client, command.data(), command.size()), static_cast<ssize_t>(command.size()));
        return client;
    }
    void TearDown() override {
        board_.process().send_signal(SIGTERM);
        EXPECT_TRUE(board_.process().wait_until(std::chrono::steady_clock::now() + 5s).has_value());
    }

    BoardOnPty board_;
};

TEST_F(PtyOutput, ClientReadingAsFastAsItCanGetsAFourMegabyteDumpWhole) {
    const std::string command = "dw 0 fffff\r";
    const std::string expected = pipe_answer(command);
    ASSERT_GT(expected.size(), 4u << 20);
    int client = start(command);
    expect_same(read_bytes(client, expected.size()), expected);
    ::close(client);
}

TEST_F(PtyOutput, ClientThatStopsReadingForSecondsLosesNothing) {
    const std::string command = "dw 0 3ffff\r";
    const std::string expected = pipe_answer(command);
    ASSERT_EQ(expected.size(), 1'081'365u);
    int client = start(command);
    std::string got = read_bytes(client, 200'000);
    std::this_thread::sleep_for(2500ms);
    got += read_bytes(client, expected.size() - got.size());
    expect_same(got, expected);
    ::close(client);
}

TEST_F(PtyOutput, ClientThatLeavesMidDumpLeavesTheBoardAnsweringTheNext) {
    // a dump of half a second at full speed, nearly all of it left unread
    int client = start("dw 0 3ffff\r");
    EXPECT_EQ(read_bytes(client, 100'000).size(), 100'000u);
    ::close(client);
    // The rest of the dump goes nowhere, and the board is back at the
    // prompt for whoever opens the terminal next. What the terminal's own
    // buffer held when the client left, a few KiB at most, may greet the
    // next one, as unread bytes in a serial port's buffer would.
    std::this_thread::sleep_for(3s);
    client = board_.open_client();
    const std::string command = "ib e000ed03\r";
    ASSERT_EQ(::write(client, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    std::string answer;
    const std::string expected = "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ";
    testing_support::read_until(client, expected, answer);
    EXPECT_LT(answer.size(), 8192u);
    ASSERT_GE(answer.size(), expected.size());
    EXPECT_EQ(answer.substr(answer.size() - expected.size()), expected);
    ::close(client);
}

TEST(PtyWithoutClient, DropsTheOutputAndCountsIt) {
    BoardOnPty board({"--stats"});
    std::this_thread::sleep_for(300ms);
    board.process().send_signal(SIGTERM);
    ASSERT_TRUE(board.process().wait_until(std::chrono::steady_clock::now() + 5s).has_value());
    std::string errors;
    testing_support::read_until(board.process().errors(), "port F pin 3", errors, 1s);
    // the boot prompt, with nobody there to see it
    EXPECT_THAT(errors,
                HasSubstr("console bytes lost to overrun: 0, to a reset: 0, dropped with nobody listening: 9\n"))
        << errors;
}

}  // namespace

namespace {

// The boot's prompt to nobody is one kind of loss; lines typed ahead at
// the line's own rate while the monitor prints are another, and get a
// notice of their own.
TEST(PtyLosses, EachKindOfLossHasItsOwnFirstNotice) {
    BoardOnPty board({}, {.realtime = true});
    ASSERT_NE(board.messages("no client").find("console output lost: no client"), std::string::npos)
        << board.messages();
    int client = board.open_client();
    std::string typed = "db 0 7f\r";
    for (int line = 0; line < 300; ++line) typed += "ib e000ed03\r";
    ASSERT_EQ(::write(client, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const std::string overrun = "console input lost: a byte arrived while the receive register was full";
    EXPECT_NE(board.messages(overrun).find(overrun), std::string::npos) << board.messages();
    ::close(client);
    EXPECT_EQ(board.stop(SIGTERM), 143);
}

}  // namespace
