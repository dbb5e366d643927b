// The serial driver's operations, called in the image on the board: the
// device index changes nothing, status results are the masked hardware
// bits, and a byte goes out only once the transmitter shows empty.
#include <cstdio>

#include "access_trace.h"
#include "board_call.h"
#include "board_fixture.h"
#include "trace_text.h"

namespace {

using testing_support::MonitorTest;
using testing_support::trace_text;
using vboard::SerialChannel;

TEST_F(MonitorTest, DeviceIndexChangesNothing) {
    for (uint32_t index : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(vboard::call(board, "serial_is_send_enable", {index}), SerialChannel::SSR_TDRE);
        EXPECT_EQ(vboard::call(board, "serial_send_byte", {index, 'A'}), 0u);
        EXPECT_EQ(vboard::call(board, "serial_is_recv_enable", {index}), 0u);
        board.receive('z');
        EXPECT_EQ(vboard::call(board, "serial_is_recv_enable", {index}), SerialChannel::SSR_RDRF);
        EXPECT_EQ(vboard::call(board, "serial_recv_byte", {index}), static_cast<uint32_t>('z'));
        EXPECT_EQ(vboard::call(board, "serial_init", {index}), 0u);
    }
    EXPECT_EQ(board.take_output(), "AAAA");
}

TEST_F(MonitorTest, ReceiveStatusIsTheMaskedErrorAndDataBits) {
    board.receive('e', SerialChannel::SSR_FRE | SerialChannel::SSR_PE, false);
    EXPECT_EQ(vboard::call(board, "serial_is_recv_enable", {0}), uint32_t{SerialChannel::SSR_FRE | SerialChannel::SSR_PE});
}

class SlowTransmitter : public testing_support::BoardTest {
protected:
    SlowTransmitter() : BoardTest({.transmit_busy_polls = 2}) {}
};

TEST_F(SlowTransmitter, EachByteWaitsForTheEmptyFlagAndIsWrittenOnce) {
    vboard::AccessTrace access_trace(board);
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
    std::string expected;
    for (char ch : std::string("monitor> ")) {
        char data_write[32];
        std::snprintf(data_write, sizeof data_write, "w 2 0x40038408 0x%04x\n", ch);
        expected += "r 1 0x40038405 0x03\n" + std::string(data_write) +
                    "r 1 0x40038405 0x00\n"   // busy: the next byte
                    "r 1 0x40038405 0x00\n";  // has to wait
    }
    // then the receive poll, with the transmitter idle again
    expected += "r 1 0x40038405 0x03\n"
                "r 1 0x40038405 0x03\n";
    EXPECT_EQ(trace_text(access_trace.take(), [](const vboard::BusAccess &access) {
                  return access.address == 0x40038405 || access.address == 0x40038408;
              }),
              expected);
}

}  // namespace
