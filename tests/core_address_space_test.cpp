// The core's own address space as the monitor sees it on the board: the
// system control space, the bit-band aliases, flash that ignores stores,
// and a run that is the same every time.
#include "access_trace.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "trace_text.h"

namespace {

using testing_support::addresses_in;
using testing_support::MonitorTest;
using testing_support::trace_text;

TEST_F(MonitorTest, CpuidReadsAsCortexM3R2p1) {
    EXPECT_EQ(command("iw e000ed00"), "Port e000ed00 -> 412fc231\r\nmonitor> ");
    EXPECT_EQ(command("ib e000ed03"), "Port e000ed03 -> 41\r\nmonitor> ");
    // the vector table offset holds its implemented bits, 29 to 7
    EXPECT_EQ(command("ow e000ed08 1234"), "Port e000ed08 <- 00001234\r\nmonitor> ");
    EXPECT_EQ(command("iw e000ed08"), "Port e000ed08 -> 00001200\r\nmonitor> ");
}

TEST_F(MonitorTest, BitBandWordSetsExactlyOneBitOfARamWord) {
    vboard::write32(board, 0x20000100, 0x80000001);
    // bit 9 of 0x20000100 is byte 0x20000101, bit 1
    const uint32_t alias = 0x22000000 + 0x100 * 32 + 9 * 4;
    EXPECT_EQ(command("ow 22002024 1"), "Port 22002024 <- 00000001\r\nmonitor> ");
    ASSERT_EQ(alias, 0x22002024u);
    EXPECT_EQ(vboard::read32(board, 0x20000100), 0x80000201u);
    EXPECT_EQ(command("iw 22002024"), "Port 22002024 -> 00000001\r\nmonitor> ");
    EXPECT_EQ(command("iw 22002020"), "Port 22002020 -> 00000000\r\nmonitor> ");
    EXPECT_EQ(command("iw 2200207c"), "Port 2200207c -> 00000001\r\nmonitor> ");  // bit 31
    command("ow 22002000 0");                                                    // clear bit 0
    EXPECT_EQ(vboard::read32(board, 0x20000100), 0x80000200u);
}

TEST_F(MonitorTest, BitBandWordSetsExactlyOneBitOfAPortRegister) {
    // port F output data, bit 5: alias 0x42000000 + 0x3343c * 32 + 5 * 4
    vboard::AccessTrace access_trace(board);
    EXPECT_EQ(command("ow 42668794 1"), "Port 42668794 <- 00000001\r\nmonitor> ");
    EXPECT_EQ(trace_text(access_trace.take(), addresses_in(0x4003343C, 0x40033440)),
              "r 4 0x4003343c 0x00000000\n"
              "w 4 0x4003343c 0x00000020\n");
    EXPECT_EQ(board.gpio().register_value(vboard::Gpio::PDOR + 4 * vboard::Gpio::PORT_F), 0x20u);
    EXPECT_EQ(board.gpio().pin_level(vboard::Gpio::PORT_F, 3), vboard::Gpio::Level::LOW);
    EXPECT_EQ(command("iw 42668794"), "Port 42668794 -> 00000001\r\nmonitor> ");
}

TEST_F(MonitorTest, StoreIntoFlashChangesNothingAndIsTraced) {
    std::string before = command("iw 100");
    vboard::AccessTrace access_trace(board);
    EXPECT_EQ(command("ow 100 0"), "Port 00000100 <- 00000000\r\nmonitor> ");
    EXPECT_EQ(trace_text(access_trace.take(), addresses_in(vboard::Board::FLASH_BASE, vboard::Board::FLASH_SIZE)),
              "w 4 0x00000100 0x00000000\n");
    EXPECT_EQ(command("iw 100"), before);
    // and the monitor still runs from it
    EXPECT_EQ(command("q"), "monitor> ");
}

TEST_F(MonitorTest, StackHighWaterIsMeasuredFromTheTop) {
    // At the prompt the stack reaches at least down to the stack pointer.
    uint32_t at_prompt = board.stack_high_water();
    EXPECT_GE(at_prompt, 0x20010000u - board.sp());
    EXPECT_LT(at_prompt, 1024u);
    // Any word below that changed counts, down to the deepest one.
    vboard::write32(board, 0x20010000 - 600, 0);
    EXPECT_EQ(board.stack_high_water(), 600u);
    // A reset paints the stack afresh.
    board.reset();
    EXPECT_EQ(board.stack_high_water(), 0u);
}

std::pair<std::string, uint64_t> scripted_session(uint64_t slice) {
    vboard::Board board(testing_support::firmware_image());
    board.type("db 0 ff\rmw 1fff0000 12345678\rmh 1fff0000\r1\r\r.\rdw 1fff0000\rib 1fff0003\rq\rx\r");
    std::string output;
    while (board.run(slice) == vboard::Board::Stop::LIMIT) {
        output += board.take_output();
    }
    return {output + board.take_output(), board.instructions()};
}

TEST(Determinism, SameInputGivesSameOutputAndInstructionCount) {
    auto first = scripted_session(UINT64_MAX);
    auto second = scripted_session(UINT64_MAX);
    EXPECT_EQ(first, second);
    EXPECT_GT(first.second, 10'000u);
    // Stopping and resuming the core on the way changes nothing either.
    EXPECT_EQ(scripted_session(997), first);
}

}  // namespace
