// SIGTERM ends the board within 100 ms whatever it is waiting for: a
// reader that does not read, a pty client that does not read, a serial
// line so slow that one character takes a good part of a second. The
// statistics asked for are still printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "board_on_pty.h"
#include "build_files.h"
#include "child_process.h"

using ::testing::HasSubstr;

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

constexpr auto PROMPT_END = 100ms;

// Sends SIGTERM and expects the board gone within the time, with the
// statistics it was asked for on standard error.
void expect_prompt_end(ChildProcess &board) {
    auto sent = std::chrono::steady_clock::now();
    board.send_signal(SIGTERM);
    auto status = board.wait_until(sent + 5s);
    auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
    EXPECT_LT(took, PROMPT_END) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::string errors;
    testing_support::read_until(board.errors(), "port F pin 3", errors, 1s);
    EXPECT_THAT(errors, HasSubstr("vboard: instructions executed: ")) << errors;
}

void type(int fd, const std::string &text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::vector<std::string> board_argv(std::initializer_list<std::string> options) {
    std::vector<std::string> argv = {testing_support::board_program()};
    argv.insert(argv.end(), options);
    argv.push_back(testing_support::firmware_path());
    return argv;
}

TEST(StopSignal, EndsTheBoardBlockedOnAPipeNobodyReads) {
    ChildProcess board(board_argv({"--stats"}));
    type(board.input(), "dw 0 fffff\r");
    board.close_input();
    // long enough for the pipe to fill and the board to wait on it
    std::this_thread::sleep_for(500ms);
    expect_prompt_end(board);
}

TEST(StopSignal, EndsTheBoardBlockedOnAPtyClientThatDoesNotRead) {
    testing_support::BoardOnPty board({"--stats"});
    int client = board.open_client();
    type(client, "dw 0 fffff\r");
    std::this_thread::sleep_for(500ms);
    expect_prompt_end(board.process());
    ::close(client);
}

TEST(StopSignal, EndsTheBoardPacedByAVerySlowRealtimeLine) {
    ChildProcess board(board_argv({"--stats", "--realtime"}));
    std::string screen;
    ASSERT_TRUE(testing_support::read_until(board.output(), "monitor> ", screen));
    // Line by line, since typing ahead on a realtime line is lost to
    // overruns: the longest reload, then the base clock divided by 16 and
    // the channel's bus by 8 more, about half a second a character.
    for (const char *line : {"oh 4003840c 7fff\r", "ow 40010010 6\r"}) {
        screen.clear();
        type(board.input(), line);
        ASSERT_TRUE(testing_support::read_until(board.output(), "monitor> ", screen, 10s)) << screen;
    }
    type(board.input(), "ow 4001001c 83\r");
    std::this_thread::sleep_for(2s);
    expect_prompt_end(board);
}

}  // namespace
