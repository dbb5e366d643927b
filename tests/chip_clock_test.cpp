// The clock generator's start-up as a user's routine meets it: the main
// oscillator and the PLL are ready after the stabilisation waits that
// CSW_TMR and PSW_TMR set, in board time, so a routine that times them
// with the cycle counter sees the chip's figures, and a poll with a
// timeout shorter than the wait times out; the board has no sub crystal,
// so the sub clock never becomes ready and is never switched to.
#include "routine_fixture.h"

namespace {

using testing_support::MonitorTest;
using testing_support::RoutineTest;
using vboard::Board;

// Back to the 4 MHz CR clock with every source off, then the main
// oscillator and the PLL started again with the wait fields given, each
// wait timed with DWT_CYCCNT into the first two result words; the master
// clock is the PLL again at the end, as the monitor left it.
std::string start_up(uint32_t csw_tmr, uint32_t psw_tmr) {
    return R"(
    push {r4-r7, lr}
    ldr r4, =0x40010000
    movs r0, #0x12
    str r0, [r4]
    movs r0, #0
    str r0, [r4]
    ldr r0, =)" + std::to_string(csw_tmr) + R"(
    str r0, [r4, #0x30]
    ldr r0, =)" + std::to_string(psw_tmr) + R"(
    str r0, [r4, #0x34]
    ldr r5, =0xe000edfc
    ldr r0, =0x01000000
    str r0, [r5]
    ldr r5, =0xe0001000
    movs r0, #1
    str r0, [r5]
    ldr r1, =0x1fff0800
    ldr r6, [r5, #4]
    movs r0, #0x02
    str r0, [r4]
1:  ldr r0, [r4, #4]
    lsls r0, r0, #30
    bpl 1b
    ldr r7, [r5, #4]
    subs r7, r7, r6
    str r7, [r1]
    ldr r6, [r5, #4]
    movs r0, #0x12
    str r0, [r4]
2:  ldr r0, [r4, #4]
    lsls r0, r0, #27
    bpl 2b
    ldr r7, [r5, #4]
    subs r7, r7, r6
    str r7, [r1, #4]
    movs r0, #0x52
    str r0, [r4]
    pop {r4-r7, pc}
)";
}

struct WaitCase {
    const char *name;
    uint32_t csw_tmr, psw_tmr;
    // Cycles of the 4 MHz CR clock, the core's clock meanwhile: the main
    // oscillator's wait counts CR cycles, the PLL's those of the 4 MHz
    // crystal.
    uint32_t main_cycles, pll_cycles;
};

void PrintTo(const WaitCase &c, std::ostream *os) {
    *os << c.name;
}

class OscillatorWaits : public RoutineTest, public ::testing::WithParamInterface<WaitCase> {};

// The loop that times a wait adds a few cycles of its own: the last
// poll's turn, the counter's read.
constexpr uint32_t LOOP_CYCLES = 24;

TEST_P(OscillatorWaits, LastTheirStabilisationTimesInBoardCycles) {
    const WaitCase &c = GetParam();
    ASSERT_EQ(call(start_up(c.csw_tmr, c.psw_tmr)), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ") << "the console at its rate again";
    EXPECT_GE(result(0), c.main_cycles);
    EXPECT_LE(result(0), c.main_cycles + LOOP_CYCLES);
    EXPECT_GE(result(1), c.pll_cycles);
    EXPECT_LE(result(1), c.pll_cycles + LOOP_CYCLES);
}

INSTANTIATE_TEST_SUITE_P(Table, OscillatorWaits,
                         ::testing::Values(WaitCase{"Shortest", 0x50, 0, 2, 512},
                                           WaitCase{"MiddleFields", 0x55, 3, 512, 4096},
                                           WaitCase{"TheMonitorsMainWaitAndLongestPllWait", 0x5C, 7, 131072, 65536}),
                         [](const auto &info) { return std::string(info.param.name); });

// The monitor's own start-up waits 2^17 CR cycles for the oscillator
// (CSW_TMR 0x5C) and 2^9 crystal cycles for the PLL (PSW_TMR 0).
TEST(ClockStartUp, TheMonitorsPromptComesAfterTheOscillatorWaits) {
    Board board(testing_support::firmware_image());
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    EXPECT_EQ(board.take_output(), "monitor> ");
    constexpr uint64_t WAITS_NS = 32'768'000 + 128'000;
    EXPECT_GE(board.now_ns(), WAITS_NS);
    EXPECT_LT(board.now_ns(), WAITS_NS + 50'000) << "the rest of the boot is short";
    EXPECT_GE(board.instructions(), (131072u + 512u));
}

// A poll that gives up after a count runs its count out as on the chip:
// the count changes at each turn, so the board does not let the wait pass.
TEST_F(RoutineTest, APollWithATimeoutShorterThanTheWaitTimesOut) {
    ASSERT_EQ(call(R"(
    ldr r4, =0x40010000
    movs r0, #0x12
    str r0, [r4]
    movs r0, #0
    str r0, [r4]
    movs r0, #0x02
    str r0, [r4]
    ldr r2, =1000
1:  ldr r0, [r4, #4]
    lsls r0, r0, #30
    bmi 2f
    subs r2, #1
    bne 1b
2:  ldr r1, =0x1fff0800
    str r2, [r1]
3:  ldr r0, [r4, #4]
    lsls r0, r0, #30
    bpl 3b
    movs r0, #0x12
    str r0, [r4]
4:  ldr r0, [r4, #4]
    lsls r0, r0, #27
    bpl 4b
    movs r0, #0x52
    str r0, [r4]
    bx lr
)"),
              Board::Stop::INPUT_WAIT)
        << board.lockup_reason();
    EXPECT_EQ(result(0), 0u) << "the count ran out before the oscillator was ready";
}

// This board has no 32.768 kHz crystal: SORDY never comes.
TEST_F(RoutineTest, AWaitForTheSubClockIsALockupNamingIt) {
    ASSERT_EQ(call(R"(
    ldr r4, =0x40010000
    movs r0, #0x5a
    str r0, [r4]
wait_sub:
    ldr r0, [r4, #4]
    lsls r0, r0, #28
    bpl wait_sub
    bx lr
)"),
              Board::Stop::LOCKUP);
    EXPECT_EQ(output, "g 1fff0101\r\n");
    EXPECT_EQ(board.lockup_reason().rfind("waits for the sub clock, and the board has no sub crystal at pc ", 0), 0u)
        << board.lockup_reason();
    EXPECT_NE(board.lockup_reason().find("(wait_sub"), std::string::npos) << board.lockup_reason();
}

// Nor does the master clock switch to it: the status shows the PLL still,
// and the console keeps its rate.
TEST_F(RoutineTest, SelectingTheSubClockLeavesTheMasterClockAsItWas) {
    ASSERT_EQ(call(R"(
    ldr r4, =0x40010000
    movs r0, #0xb2
    str r0, [r4]
    ldr r0, [r4, #4]
    ldr r1, =0x1fff0800
    str r0, [r1]
    movs r0, #0x52
    str r0, [r4]
    bx lr
)"),
              Board::Stop::INPUT_WAIT)
        << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_EQ(result(0), 0x52u) << "RCM still 2 (the PLL); the main oscillator and PLL ready";
}

}  // namespace
