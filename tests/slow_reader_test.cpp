// A front end that takes the output only in part holds the firmware at its
// wait for the transmitter: the run stops there, and once the rest is taken
// the firmware goes on with not a byte lost or repeated.
#include "board_fixture.h"

namespace {

using testing_support::MonitorTest;

TEST_F(MonitorTest, SinkThatTakesPartStopsTheRunAtTheTransmitterUntilItTakesTheRest) {
    std::string taken;
    size_t room = 0;
    board.on_output_partial([&](std::string_view bytes) {
        size_t now = std::min(room, bytes.size());
        taken.append(bytes.substr(0, now));
        room -= now;
        return now;
    });
    board.type("dw 0 3ffff\r");
    unsigned waits = 0;
    vboard::Board::Stop stop;
    while ((stop = board.run()) == vboard::Board::Stop::OUTPUT_WAIT) {
        ++waits;
        room = 10'000;
        board.line().flush();
    }
    EXPECT_EQ(stop, vboard::Board::Stop::INPUT_WAIT);
    // the prompt may still be on the line when the firmware waits for input
    while (board.line().holding_output()) {
        room = 10'000;
        board.line().flush();
    }
    EXPECT_GT(waits, 50u);
    // the same as a board whose output is all taken at once
    vboard::Board reference(testing_support::firmware_image());
    reference.run();
    reference.take_output();
    reference.type("dw 0 3ffff\r");
    ASSERT_EQ(reference.run(), vboard::Board::Stop::INPUT_WAIT);
    const std::string expected = reference.take_output();
    ASSERT_EQ(expected.size(), 1'081'365u);
    EXPECT_TRUE(taken == expected) << taken.size() << " bytes of " << expected.size();
    EXPECT_EQ(board.statistics().console.dropped, 0u);
    board.on_output(nullptr);
}

}  // namespace
