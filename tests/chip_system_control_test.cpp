// The system control space, SysTick and the reset causes as a user's
// routine and the monitor's port commands meet them: registers that hold
// their implemented bits from their reset values, a timer that counts on
// the core clock, and resets whose cause RST_STR tells.
#include <algorithm>

#include "routine_fixture.h"

namespace {

using testing_support::MonitorTest;
using testing_support::RoutineTest;
using vboard::Board;

struct PortCase {
    const char *name;
    const char *write;  // "" for a register looked at from reset
    const char *read;
    const char *answer;
};

class SystemRegisters : public MonitorTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(SystemRegisters, HoldWhatTheChipHolds) {
    if (*GetParam().write) command(GetParam().write);
    EXPECT_EQ(command(GetParam().read), std::string(GetParam().answer) + "\r\nmonitor> ");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemRegisters,
    ::testing::Values(
        PortCase{"CcrResetsWithStkalign", "", "iw e000ed14", "Port e000ed14 -> 00000200"},
        PortCase{"CcrTakesItsBits", "ow e000ed14 ffffffff", "iw e000ed14", "Port e000ed14 -> 0000031b"},
        PortCase{"AircrReadsItsKey", "", "iw e000ed0c", "Port e000ed0c -> fa050000"},
        PortCase{"AircrIgnoresAWriteWithoutTheKey", "ow e000ed0c 00000300", "iw e000ed0c", "Port e000ed0c -> fa050000"},
        PortCase{"AircrTakesAWriteWithTheKey", "ow e000ed0c 05fa0300", "iw e000ed0c", "Port e000ed0c -> fa050300"},
        PortCase{"VtorHoldsBits29To7", "ow e000ed08 ffffffff", "iw e000ed08", "Port e000ed08 -> 3fffff80"},
        PortCase{"ScrHoldsItsThreeBits", "ow e000ed10 ff", "iw e000ed10", "Port e000ed10 -> 00000016"},
        PortCase{"ShcsrHoldsTheEnables", "ow e000ed24 70000", "iw e000ed24", "Port e000ed24 -> 00070000"},
        // 4 priority bits: the lower half of each byte reads 0.
        PortCase{"InterruptPriorities", "ow e000e400 ffffffff", "iw e000e400", "Port e000e400 -> f0f0f0f0"},
        PortCase{"SystemHandlerPriorities", "ow e000ed20 ffffffff", "iw e000ed20", "Port e000ed20 -> f0f000f0"},
        PortCase{"SetEnable", "ow e000e100 5", "iw e000e180", "Port e000e180 -> 00000005"},
        // 48 lines: the second word has 16.
        PortCase{"SetEnableOfLinesThatExist", "ow e000e104 ffffffff", "iw e000e104", "Port e000e104 -> 0000ffff"},
        PortCase{"SoftwareTriggerPends", "ow e000ef00 21", "iw e000e204", "Port e000e204 -> 00000002"},
        // Pending behind the monitor's masks, and so the one pending next.
        PortCase{"PendSvSetShowsInIcsr", "ow e000ed04 10000000", "iw e000ed04", "Port e000ed04 -> 1000e000"},
        PortCase{"SysTickReloadHas24Bits", "ow e000e014 ffffffff", "iw e000e014", "Port e000e014 -> 00ffffff"},
        PortCase{"SysTickStoppedFromReset", "", "iw e000e010", "Port e000e010 -> 00000004"},
        PortCase{"SysTickHasNoReferenceClock", "", "iw e000e01c", "Port e000e01c -> 80000000"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ClearEnableClearsOnlyTheBitsWritten) {
    command("ow e000e100 7");
    command("ow e000e180 2");
    EXPECT_EQ(command("iw e000e100"), "Port e000e100 -> 00000005\r\nmonitor> ");
}

// --- fault status after a lockup ----------------------------------------------------

struct FaultCase {
    const char *line;
    uint32_t cfsr, bfar;
};

class FaultStatusRegisters : public MonitorTest, public ::testing::WithParamInterface<FaultCase> {};

// As a debugger reads them after the lockup: the fault's bits, the bus
// fault's address, and the escalation to a hard fault.
TEST_P(FaultStatusRegisters, TellTheFaultTheCoreLockedUpOn) {
    board.type(std::string(GetParam().line) + "\r");
    ASSERT_EQ(board.run(), Board::Stop::LOCKUP);
    board.take_output();
    EXPECT_EQ(vboard::read32(board, 0xE000ED28), GetParam().cfsr);
    EXPECT_EQ(vboard::read32(board, 0xE000ED38), GetParam().bfar);
    EXPECT_EQ(vboard::read32(board, 0xE000ED2C), 0x40000000u) << "HFSR.FORCED";
}

INSTANTIATE_TEST_SUITE_P(Lines, FaultStatusRegisters,
                         ::testing::Values(FaultCase{"ib 30000000", 0x8200, 0x30000000},
                                           FaultCase{"ow 22200004 1", 0x8200, 0x22200004},
                                           FaultCase{"g 30000001", 0x100, 0},
                                           FaultCase{"g 40000001", 0x1, 0},
                                           FaultCase{"g 1fff1000", 0x20000, 0}));

TEST_F(MonitorTest, FaultStatusBitsClearByWritingOnesAndAtReset) {
    board.type("ib 30000000\r");
    ASSERT_EQ(board.run(), Board::Stop::LOCKUP);
    board.take_output();
    vboard::write32(board, 0xE000ED28, 0x200);
    EXPECT_EQ(vboard::read32(board, 0xE000ED28), 0x8000u);
    board.reset();
    ASSERT_EQ(run_to_input_wait(), "monitor> ");
    EXPECT_EQ(command("iw e000ed28"), "Port e000ed28 -> 00000000\r\nmonitor> ");
}

// --- SysTick -----------------------------------------------------------------------

// Ten wraps of a 1,000-cycle period counted by polling COUNTFLAG; the
// board's instruction count (its core clock) moves by the ten periods.
const char *const TEN_WRAPS = R"(
    ldr r0, =0xe000e010
    ldr r1, =999
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #5
    str r1, [r0]
    movs r3, #0
1:  ldr r2, [r0]
    tst r2, #0x10000
    beq 1b
    adds r3, #1
    cmp r3, #10
    bne 1b
    ldr r2, [r0, #8]
    ldr r1, =0x1fff0800
    str r3, [r1]
    str r2, [r1, #4]
    movs r2, #0
    str r2, [r0]
    bx lr
)";

TEST_F(RoutineTest, SysTickWrapsOncePerReloadPlusOneCoreCycles) {
    const uint64_t before = board.instructions();
    ASSERT_EQ(call(TEN_WRAPS), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_EQ(result(0), 10u);
    EXPECT_LT(result(1), 1000u) << "the count, read just after the tenth wrap";
    EXPECT_GT(result(1), 950u);
    const uint64_t ran = board.instructions() - before;
    EXPECT_GE(ran, 10'000u);
    EXPECT_LT(ran, 12'000u) << "the command, the call and the ten periods";
}

// A poll for COUNTFLAG with the timer stopped never ends: the idle limit
// does not see it (the poll is a register access), the budget ends it.
TEST_F(RoutineTest, ACountFlagPollOnAStoppedTimerRunsOn) {
    ASSERT_EQ(call("    ldr r0, =0xe000e010\n1:  ldr r2, [r0]\n    tst r2, #0x10000\n    beq 1b\n    bx lr\n", 100'000),
              Board::Stop::LIMIT);
    board.reset();
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
}

// --- the cycle counter ------------------------------------------------------------------

// TRCENA, then CYCCNTENA; the count across a delay of 1,000 turns of two
// instructions, and the count with the unit off again.
const char *const CYCLES = R"(
    ldr r0, =0xe000edfc
    ldr r1, =0x01000000
    str r1, [r0]
    ldr r0, =0xe0001000
    movs r1, #0
    str r1, [r0, #4]
    movs r1, #1
    str r1, [r0]
    ldr r2, [r0, #4]
    ldr r3, =1000
1:  subs r3, #1
    bne 1b
    ldr r3, [r0, #4]
    movs r1, #0
    str r1, [r0]
    ldr r1, =0x1fff0800
    str r2, [r1]
    str r3, [r1, #4]
    bx lr
)";

TEST_F(RoutineTest, TheCycleCounterCountsTheCoresCycles) {
    ASSERT_EQ(call(CYCLES), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_LT(result(0), 4u) << "started from 0";
    // Board time moves a block of code at a time, so a read sees the cycles
    // of the block it is in: within a few of the loop's 2,000.
    EXPECT_GE(result(1) - result(0), 2000u);
    EXPECT_LE(result(1) - result(0), 2010u);
    const std::string stopped = command("iw e0001004");
    command("db 0 ff");
    EXPECT_EQ(command("iw e0001004"), stopped) << "stopped where the routine stopped it";
}

TEST_F(MonitorTest, TheCycleCounterStandsWithoutTrcena) {
    command("ow e0001000 1");
    const std::string first = command("iw e0001004");
    command("db 0 ff");
    EXPECT_EQ(command("iw e0001004"), first);
    EXPECT_EQ(command("iw e0001000"), "Port e0001000 -> 40000001\r\nmonitor> ");
}

// --- resets and their causes ----------------------------------------------------------

const char *const SYSTEM_RESET = R"(
    ldr r0, =0xe000ed0c
    ldr r1, =0x05fa0004
    str r1, [r0]
    ldr r1, =0x1fff0800
    str r1, [r1]
1:  b 1b
)";

TEST_F(RoutineTest, SysResetReqResetsTheChipAndRstStrSaysSo) {
    EXPECT_EQ(command("iw 4001000c"), "Port 4001000c -> 00000001\r\nmonitor> ") << "power-on";
    EXPECT_EQ(command("iw 4001000c"), "Port 4001000c -> 00000000\r\nmonitor> ") << "cleared by the read";
    const unsigned resets = board.resets();
    ASSERT_EQ(call(SYSTEM_RESET), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_EQ(board.resets(), resets + 1);
    EXPECT_EQ(result(0), 0xDEADBEEFu) << "the store after the request did not run";
    const auto &notices = board.notices();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "reset: software reset (AIRCR.SYSRESETREQ)"), notices.end());
    EXPECT_EQ(command("iw 4001000c"), "Port 4001000c -> 00000100\r\nmonitor> ");
}

TEST_F(RoutineTest, SysResetReqWithoutTheKeyIsIgnored) {
    std::string routine = SYSTEM_RESET;
    routine.replace(routine.find("0x05fa0004"), 10, "0x00000004");
    ASSERT_EQ(call(routine), Board::Stop::LOCKUP);
    EXPECT_EQ(board.lockup_reason().rfind("endless loop", 0), 0u) << board.lockup_reason();
    EXPECT_EQ(result(0), RESULTS);
}

TEST_F(MonitorTest, TheResetKeyLeavesItsCause) {
    command("iw 4001000c");
    board.reset();
    ASSERT_EQ(run_to_input_wait(), "monitor> ");
    EXPECT_EQ(command("iw 4001000c"), "Port 4001000c -> 00000002\r\nmonitor> ") << "the reset pin";
    board.reset();
    run_to_input_wait();
    board.reset();
    run_to_input_wait();
    EXPECT_EQ(command("ih 4001000c"), "Port 4001000c -> 0002\r\nmonitor> ") << "one cause, however often";
}

}  // namespace
