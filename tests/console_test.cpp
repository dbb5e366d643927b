// The console as the user at a terminal sees it: prompt, echo, line ends,
// unknown commands, quit, receive errors and over-long lines.
#include <cstdio>

#include "access_trace.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "trace_text.h"

namespace {

using testing_support::BoardTest;
using testing_support::crlf;
using testing_support::MonitorTest;

TEST_F(BoardTest, FirstOutputIsThePromptAlone) {
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
}

struct Exchange {
    const char *typed;
    const char *seen;  // everything the firmware sends back, echo included
};

class ConsoleExchange : public MonitorTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(ConsoleExchange, TypedBytesGetThisAnswer) {
    EXPECT_EQ(type(GetParam().typed), GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleExchange,
    ::testing::Values(
        // keys echo as they arrive; CR and LF both end a line and echo as CR LF
        Exchange{"x", "x"},
        Exchange{"x\r", "x\r\nerror.\r\nmonitor> "},
        Exchange{"x\n", "x\r\nerror.\r\nmonitor> "},
        Exchange{"\r", "\r\nerror.\r\nmonitor> "},
        // a terminal sending CR LF for Enter gives an extra empty line
        Exchange{"z\r\n", "z\r\nerror.\r\nmonitor> \r\nerror.\r\nmonitor> "},
        // only the first character chooses; anything unknown is an error
        Exchange{"help\r", "help\r\nerror.\r\nmonitor> "},
        Exchange{" q\r", " q\r\nerror.\r\nmonitor> "},
        Exchange{"\x7f\x1b[A\r", "\x7f\x1b[A\r\nerror.\r\nmonitor> "},
        // quit prints nothing; the entry starts the monitor again at once
        Exchange{"q\r", "q\r\nmonitor> "},
        Exchange{"Q\r", "Q\r\nmonitor> "},
        Exchange{"quit\r", "quit\r\nmonitor> "},
        Exchange{"q 12\r", "q 12\r\nmonitor> "}));

TEST_F(MonitorTest, NulByteEndsTheLineLikeEnter) {
    std::string typed("q\0", 2);
    EXPECT_EQ(type(typed), std::string("q\0monitor> ", 11));
}

TEST_F(MonitorTest, ByteWithReceiveErrorNeverReachesTheMonitor) {
    using vboard::SerialChannel;
    for (uint8_t errors : {SerialChannel::SSR_PE, SerialChannel::SSR_FRE, SerialChannel::SSR_ORE,
                           static_cast<uint8_t>(SerialChannel::SSR_PE | SerialChannel::SSR_FRE)}) {
        vboard::AccessTrace access_trace(board);
        board.receive('x', errors);
        board.receive('q');
        board.receive('\r');
        EXPECT_EQ(run_to_input_wait(), "q\r\nmonitor> ") << "errors " << int(errors);
        std::string trace = testing_support::trace_text(access_trace.take());
        // the bad byte is read, its error cleared with 0x80, then the good byte follows
        char status[32];
        std::snprintf(status, sizeof status, "r 1 0x40038405 0x%02x\n", 0x07 | errors);
        EXPECT_EQ(testing_support::first_lines(trace, 4), status +
                                                             std::string("r 2 0x40038408 0x0078\n"
                                                                         "w 1 0x40038405 0x80\n"
                                                                         "r 1 0x40038405 0x07\n"))
            << "errors " << int(errors);
    }
}

TEST_F(MonitorTest, ErrorFlagWithoutDataStillCostsOneReadAndOneClear) {
    vboard::AccessTrace access_trace(board);
    board.receive(0x55, vboard::SerialChannel::SSR_FRE, false);
    board.receive('q');
    board.receive('\r');
    EXPECT_EQ(run_to_input_wait(), "q\r\nmonitor> ");
    auto trace = access_trace.take();
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[0], vboard::read_access(1, 0x40038405, 0x13));
    EXPECT_EQ(trace[1].write, false);
    EXPECT_EQ(trace[1].address, 0x40038408u);
    EXPECT_EQ(trace[2], vboard::write_access(1, 0x40038405, 0x80));
    EXPECT_EQ(trace[3], vboard::read_access(1, 0x40038405, 0x07));
}

TEST_F(MonitorTest, OverLongLineIsRefusedWholeAndNothingPastTheBufferChanges) {
    board.watch_memory(0x1FFF0000, 0x20010000);
    vboard::AccessTrace access_trace(board);
    // A quit command with thousands of bytes after it must not quit, nor may
    // its tail turn into commands of its own.
    std::string line = "q" + std::string(5000, 'q');
    std::string output = type(line + "\rmb 1fff0000 5a\r");
    EXPECT_EQ(output, line + "\r\nerror.\r\nmonitor> mb 1fff0000 5a\r\nmonitor> ");
    // The only byte stores are those of the line buffer, which must stay
    // within its 80 bytes, and the modify command's own.
    uint32_t lowest = UINT32_MAX, highest = 0;
    for (const auto &access : access_trace.take()) {
        if (access.write && access.width == 1 && access.address < 0x40000000 && access.address != 0x1FFF0000) {
            lowest = std::min(lowest, access.address);
            highest = std::max(highest, access.address);
        }
    }
    ASSERT_NE(lowest, UINT32_MAX);
    EXPECT_LT(highest - lowest, 80u);
    EXPECT_EQ(vboard::read_memory(board, 0x1FFF0000, 1)[0], 0x5A);
    EXPECT_EQ(type("x\r"), "x\r\nerror.\r\nmonitor> ");
}

}  // namespace
