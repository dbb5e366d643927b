// The serial driver's operations, called in the image on the board: the
// device index changes nothing, status results are the masked hardware
// bits, and a byte goes out only once the transmitter shows empty.
#include "board_fixture.h"

namespace {

using testing_support::MonitorTest;
using vboard::read_access;
using vboard::SerialChannel;
using vboard::write_access;

TEST_F(MonitorTest, DeviceIndexChangesNothing) {
    for (uint32_t index : {0u, 1u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(board.call("serial_is_send_enable", {index}), SerialChannel::SSR_TDRE);
        EXPECT_EQ(board.call("serial_send_byte", {index, 'A'}), 0u);
        EXPECT_EQ(board.call("serial_is_recv_enable", {index}), 0u);
        board.receive('z');
        EXPECT_EQ(board.call("serial_is_recv_enable", {index}), SerialChannel::SSR_RDRF);
        EXPECT_EQ(board.call("serial_recv_byte", {index}), static_cast<uint32_t>('z'));
        EXPECT_EQ(board.call("serial_init", {index}), 0u);
    }
    EXPECT_EQ(board.take_output(), "AAAA");
}

TEST_F(MonitorTest, ReceiveStatusIsTheMaskedErrorAndDataBits) {
    board.receive('e', SerialChannel::SSR_FRE | SerialChannel::SSR_PE, false);
    EXPECT_EQ(board.call("serial_is_recv_enable", {0}), uint32_t{SerialChannel::SSR_FRE | SerialChannel::SSR_PE});
}

class SlowTransmitter : public testing_support::BoardTest {
protected:
    SlowTransmitter() : BoardTest({.transmit_busy_polls = 2}) {}
};

TEST_F(SlowTransmitter, EachByteWaitsForTheEmptyFlagAndIsWrittenOnce) {
    board.record_trace(true);
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
    std::vector<vboard::BusAccess> serial;
    for (const auto &access : board.take_trace()) {
        if (access.address == 0x40038405 || access.address == 0x40038408) serial.push_back(access);
    }
    std::vector<vboard::BusAccess> expected;
    for (char ch : std::string("monitor> ")) {
        expected.push_back(read_access(1, 0x40038405, 0x03));
        expected.push_back(write_access(2, 0x40038408, static_cast<uint8_t>(ch)));
        expected.push_back(read_access(1, 0x40038405, 0x00));  // busy: the next byte
        expected.push_back(read_access(1, 0x40038405, 0x00));  // has to wait
    }
    // then the receive poll, with the transmitter idle again
    expected.push_back(read_access(1, 0x40038405, 0x03));
    expected.push_back(read_access(1, 0x40038405, 0x03));
    ASSERT_EQ(serial.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(format_access(serial[i]), format_access(expected[i])) << "access " << i;
    }
}

}  // namespace
