// The serial line in realtime: output paced at the programmed bit rate, and
// a byte that arrives while the receive register is still full lost to an
// overrun.
#include <chrono>
#include <thread>

#include "access_trace.h"
#include "board_fixture.h"

namespace {

// 48 MHz x 36 / 2 / 1875: 460,800 bit/s, so the tests stay short.
constexpr uint32_t FAST_CRYSTAL = 48'000'000;
constexpr double CHARACTERS_PER_SECOND = 460'800.0 / 10;

class RealtimeTest : public testing_support::BoardTest {
protected:
    RealtimeTest() : BoardTest({.crystal_hz = FAST_CRYSTAL, .realtime = true}) {}

    // Runs until the firmware waits and nothing more is on its way.
    std::string settle() {
        std::string output;
        for (;;) {
            vboard::Board::Stop stop = board.run();
            output += board.take_output();
            EXPECT_EQ(stop, vboard::Board::Stop::INPUT_WAIT) << board.lockup_reason();
            uint64_t due = board.line().next_arrival_ns();
            if (stop != vboard::Board::Stop::INPUT_WAIT || due == 0) return output;
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        }
    }
};

TEST_F(RealtimeTest, OutputKeepsToTheBitRate) {
    ASSERT_EQ(settle(), "monitor> ");
    board.type("db 0 7ff\r");
    auto start = std::chrono::steady_clock::now();
    std::string output = settle();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(output.size(), 10 + 128u * 78 + 9);
    double rate = output.size() / seconds;
    // Never faster than the line, but for the few milliseconds that board
    // time may lead the wall clock; the lower bound leaves room for a busy
    // machine, the benchmark measures the rate closely.
    EXPECT_LT(rate, CHARACTERS_PER_SECOND * 1.05);
    EXPECT_GT(rate, CHARACTERS_PER_SECOND * 0.5);
}

TEST_F(RealtimeTest, ByteArrivingWhileTheRegisterIsFullIsLost) {
    ASSERT_EQ(settle(), "monitor> ");
    board.type("db 0 3ff\r");
    // Let the dump get going, then type while it runs: the monitor reads no
    // input during a dump.
    while (board.line().next_arrival_ns() != 0) {
        board.run(1000);
    }
    board.run(50'000);
    vboard::AccessTrace access_trace(board);
    board.type("xy");
    std::string output = board.take_output() + settle();
    EXPECT_EQ(output.substr(output.size() - 9), "monitor> ");
    // 'x' waited in the register, 'y' found it full: the monitor sees the
    // overrun, reads the register, clears the error and keeps neither.
    bool overrun_seen = false;
    for (const auto &access : access_trace.take()) {
        overrun_seen |= access.address == 0x40038405 && !access.write &&
                        (access.value & vboard::SerialChannel::SSR_ORE);
    }
    EXPECT_TRUE(overrun_seen);
    // nothing is echoed after the dump's last line: the prompt alone
    ASSERT_GT(output.size(), 78u + 9);
    EXPECT_EQ(output.substr(output.size() - 78 - 9, 10), "000003f0: ");
    board.type("q\r");
    EXPECT_EQ(settle(), "q\r\nmonitor> ");
}

TEST_F(RealtimeTest, TypedLineArrivesWholeAtTheLineRate) {
    ASSERT_EQ(settle(), "monitor> ");
    board.type("ib 1fff0000\r");
    EXPECT_EQ(settle(), "ib 1fff0000\r\nPort 1fff0000 -> 00\r\nmonitor> ");
}

}  // namespace
