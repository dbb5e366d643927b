// The hint instructions in a user's routine: SEV and YIELD go on, WFE
// takes a pending event and goes on, and a sleep (WFI, or WFE with no event)
// lasts until something can wake the core: a lockup named at the sleep
// where nothing can, the watchdog's reset where it runs.
#include <algorithm>

#include "board_snapshot.h"
#include "routine_fixture.h"

namespace {

using testing_support::RoutineTest;
using vboard::Board;

// Stores 7 in the first result word and returns.
const std::string RETURNS = R"(
    ldr r1, =0x1fff0800
    movs r0, #7
    str r0, [r1]
    bx lr
)";

struct HintCase {
    const char *name;
    std::string code;  // before RETURNS
    const char *lockup;  // "" when the routine returns
};

void PrintTo(const HintCase &c, std::ostream *os) {
    *os << c.name;
}

class Hints : public RoutineTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(Hints, RunAsTheChipRunsThem) {
    const Board::Stop stop = call(GetParam().code + RETURNS);
    if (*GetParam().lockup == '\0') {
        ASSERT_EQ(stop, Board::Stop::INPUT_WAIT) << board.lockup_reason();
        EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
        EXPECT_EQ(result(0), 7u);
        return;
    }
    ASSERT_EQ(stop, Board::Stop::LOCKUP);
    EXPECT_EQ(output, "g 1fff0101\r\n");
    EXPECT_EQ(board.lockup_reason().rfind(GetParam().lockup, 0), 0u) << board.lockup_reason();
    EXPECT_EQ(result(0), 0xDEADBEEFu) << "nothing after the sleep ran";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hints,
    ::testing::Values(
        HintCase{"Yield", "    yield\n", ""},
        HintCase{"SevThenWfe", "    sev\n    wfe\n", ""},
        HintCase{"WideForms", "    sev.w\n    yield.w\n    wfe.w\n", ""},
        HintCase{"WfeTakesTheEventOnce", "    sev\n    wfe\n    wfe\n",
                 "sleeps in WFE, and no event or interrupt can wake the core at pc 0x1fff0104"},
        HintCase{"WfeWithNoEvent", "    nop\n    wfe\n",
                 "sleeps in WFE, and no event or interrupt can wake the core at pc 0x1fff0102"},
        HintCase{"Wfi", "    wfi\n", "sleeps in WFI, and no interrupt can wake the core at pc 0x1fff0100"},
        HintCase{"WideWfi", "    movs r0, #0\n    wfi.w\n",
                 "sleeps in WFI, and no interrupt can wake the core at pc 0x1fff0102"},
        // The hint in a loop is carried out each turn.
        HintCase{"SevAndWfeInALoop", "    movs r2, #100\n1:  sev\n    wfe\n    subs r2, #1\n    bne 1b\n", ""},
        // Hints after other instructions of the same block.
        HintCase{"AfterOtherInstructions", "    movs r0, #1\n    adds r0, #2\n    yield\n    adds r0, #3\n    sev\n    wfe\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Stepped one instruction at a time, as a debugger's stepi goes, and run
// as one exact run of as many steps, as a replay goes: both end at the same
// count and pc, the instructions before a hint in the engine's run taken
// off the steps as the hint is.
TEST_P(Hints, AnExactRunOverThemEndsWhereItsStepsDo) {
    ASSERT_TRUE(place(GetParam().code + RETURNS));
    board.debug().insert_breakpoint(CODE);
    board.type("g 1fff0101\r");
    // The routine's first instruction, a hint in most of them.
    ASSERT_EQ(board.run(), Board::Stop::DEBUG);
    ASSERT_EQ(board.pc(), CODE);
    board.debug().remove_all();
    EXPECT_EQ(board.take_output(), "g 1fff0101\r\n");
    const vboard::BoardSnapshot entry(board);
    const uint64_t start = board.instructions();
    uint64_t steps = 0;
    Board::Stop stop = Board::Stop::LIMIT;
    while (stop == Board::Stop::LIMIT && board.pc() >= CODE && board.pc() < CODE + 0x100 && steps < 1000) {
        stop = board.step();
        ++steps;
    }
    // A step is one instruction, a hint's too.
    ASSERT_EQ(board.instructions() - start, steps);
    const uint64_t count = board.instructions();
    const uint32_t pc = board.pc();

    entry.restore(board);
    EXPECT_EQ(board.run_exact(steps), stop);
    EXPECT_EQ(board.instructions(), count);
    EXPECT_EQ(board.pc(), pc);
    board.take_output();
}

// The watchdog unlocked and started again, then a sleep or a spin: the
// chip sleeps (or spins) until the watchdog resets it, and the monitor
// boots again.
const std::string ARM_WATCHDOG = R"(
    ldr r0, =0x40011c00
    ldr r1, =0x1acce551
    str r1, [r0]
    mvns r1, r1
    str r1, [r0]
    ldr r0, =0x40011008
    movs r1, #3
    str r1, [r0]
)";

class WatchdogWakes : public RoutineTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(WatchdogWakes, ASleepOrASpinEndsInTheWatchdogsReset) {
    const unsigned resets = board.resets();
    ASSERT_EQ(call(ARM_WATCHDOG + GetParam() + RETURNS), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ") << "the prompt of the boot after the reset";
    EXPECT_EQ(board.resets(), resets + 1);
    const auto &notices = board.notices();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "reset: hardware watchdog timeout"), notices.end());
    EXPECT_EQ(result(0), 0xDEADBEEFu) << "nothing after the sleep ran";
    EXPECT_EQ(command("iw 4001000c"), "Port 4001000c -> 00000021\r\nmonitor> ") << "power-on, then the watchdog";
}

INSTANTIATE_TEST_SUITE_P(Table, WatchdogWakes, ::testing::Values("    wfi\n", "    wfe\n", "1:  b 1b\n"));

}  // namespace
