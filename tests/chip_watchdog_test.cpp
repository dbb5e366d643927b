// The hardware watchdog as a user's routine meets it once the monitor has
// stopped it: its load value taken only after the unlock key, a count that
// goes down at the 100 kHz oscillator's pace (1,440 core cycles a count on
// the 144 MHz PLL), the interrupt flag at the first underflow, and the
// reset at the second unless the routine feeds it.
#include <gmock/gmock.h>

#include <algorithm>

#include "routine_fixture.h"

namespace {

using testing_support::MonitorTest;
using testing_support::RoutineTest;
using vboard::Board;

struct PortCase {
    const char *name;
    std::vector<const char *> lines;
    const char *read;
    const char *answer;
};

void PrintTo(const PortCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchdogRegisters : public MonitorTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(WatchdogRegisters, TakeWritesOnlyUnlocked) {
    for (const char *line : GetParam().lines) command(line);
    EXPECT_EQ(command(GetParam().read), std::string(GetParam().answer) + "\r\nmonitor> ");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogRegisters,
    ::testing::Values(
        PortCase{"LoadLocked", {"ow 40011000 100"}, "iw 40011000", "Port 40011000 -> 0000ffff"},
        PortCase{"LoadUnlocked", {"ow 40011c00 1acce551", "ow 40011000 100"}, "iw 40011000", "Port 40011000 -> 00000100"},
        PortCase{"LockedAgainAfterAWrite", {"ow 40011c00 1acce551", "ow 40011000 100", "ow 40011000 200"},
                 "iw 40011000", "Port 40011000 -> 00000100"},
        PortCase{"StoppedCountStands", {"ow 40011c00 1acce551", "ow 40011000 100"}, "iw 40011004",
                 "Port 40011004 -> 00000100"},
        PortCase{"NoInterruptYet", {}, "ib 40011010", "Port 40011010 -> 00"},
        PortCase{"LockReadsLocked", {}, "iw 40011c00", "Port 40011c00 -> 00000001"}),
    [](const auto &info) { return std::string(info.param.name); });

// r4 = load value, r5 = control; the count starts from the load value.
const std::string START = R"(
    ldr r0, =0x40011000
    ldr r1, =0x1acce551
    str r1, [r0, #0xc00]
    str r4, [r0]
    str r1, [r0, #0xc00]
    mvns r2, r1
    str r2, [r0, #0xc00]
    strb r5, [r0, #8]
)";

// r6 turns of a 10,000-cycle delay, the watchdog fed after each when r7 is 1.
const std::string DELAY_AND_FEED = R"(
2:  ldr r2, =5000
3:  subs r2, #1
    bne 3b
    cbz r7, 4f
    str r1, [r0, #0xc00]
    str r1, [r0, #0xc]
4:  subs r6, #1
    bne 2b
)";

// Leaves the count and the interrupt flag in the results, and returns.
const std::string REPORT = R"(
    ldr r3, =0x1fff0800
    ldr r2, [r0, #4]
    str r2, [r3]
    ldrb r2, [r0, #0x10]
    str r2, [r3, #4]
    bx lr
)";

std::string routine(uint32_t load, uint32_t control, uint32_t turns, bool fed) {
    char setup[128];
    std::snprintf(setup, sizeof setup, "    ldr r4, =%u\n    movs r5, #%u\n    ldr r6, =%u\n    movs r7, #%u\n", load,
                  control, turns, fed ? 1 : 0);
    return setup + START + DELAY_AND_FEED + REPORT;
}

TEST_F(RoutineTest, TheCountGoesDownAtTheOscillatorsPace) {
    // 10 turns: 100,000 cycles, 69 counts at 1,440 cycles a count.
    ASSERT_EQ(call(routine(0x1000, 1, 10, false)), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_GE(result(0), 0x1000u - 70);
    EXPECT_LE(result(0), 0x1000u - 68);
    EXPECT_EQ(result(1), 0u);
}

// The watchdog's interrupt is the NMI: a vector table in RAM whose NMI
// handler counts in the third result; VTOR back to the monitor's after.
const std::string NMI_TABLE = R"(
    ldr r2, =0x1fff0400
    ldr r3, =nmi
    str r3, [r2, #8]
    ldr r3, =0xe000ed08
    str r2, [r3]
    ldr r2, =0x1fff0800
    movs r3, #0
    str r3, [r2, #8]
)";
const std::string NMI_HANDLER = R"(
    .thumb_func
nmi:
    ldr r2, =0x1fff0800
    ldr r3, [r2, #8]
    adds r3, #1
    str r3, [r2, #8]
    mrs r3, ipsr
    str r3, [r2, #12]
    bx lr
)";

std::string with_nmi_handler(uint32_t load, uint32_t control, uint32_t turns, bool fed) {
    std::string source = routine(load, control, turns, fed);
    source.insert(0, NMI_TABLE);
    const size_t end = source.rfind("    bx lr\n");
    source.insert(end, "    ldr r2, =0xe000ed08\n    movs r3, #0\n    str r3, [r2]\n");
    return source + NMI_HANDLER;
}

TEST_F(RoutineTest, TheFirstUnderflowRaisesTheInterruptUnlessFedBefore) {
    // A load of 10 underflows after 11 counts, 15,840 cycles; without
    // RESEN the underflows after it do not reset. The NMI comes once, at
    // the first.
    ASSERT_EQ(call(with_nmi_handler(10, 1, 5, false)), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(result(1), 1u);
    EXPECT_EQ(result(2), 1u) << "NMI handler runs";
    EXPECT_EQ(result(3), 2u) << "IPSR in the handler";
    // Fed every 10,000 cycles: the count starts again from the load value.
    ASSERT_EQ(call(with_nmi_handler(10, 1, 5, true)), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(result(1), 0u);
    EXPECT_EQ(result(0), 10u);
    EXPECT_EQ(result(2), 0u) << "no NMI";
}

// Without a handler of its own the NMI goes to the monitor's vector, which
// spins, as on the chip; nothing can end the spin without RESEN.
TEST_F(RoutineTest, AnUnhandledWatchdogInterruptSpinsInTheMonitorsStub) {
    ASSERT_EQ(call(routine(10, 1, 5, false)), Board::Stop::LOCKUP);
    EXPECT_THAT(board.lockup_reason(), ::testing::StartsWith("endless loop at pc ")) << board.lockup_reason();
    EXPECT_THAT(board.lockup_reason(), ::testing::HasSubstr("(intr_entry)"));
}

struct FeedCase {
    const char *name;
    bool fed;
    unsigned resets;
};

class WatchdogFeeding : public RoutineTest, public ::testing::WithParamInterface<FeedCase> {};

// A load of 100: 202 counts to the reset, 290,880 cycles; the routine runs
// for 1,000,000.
TEST_P(WatchdogFeeding, DecidesWhetherTheChipResets) {
    const unsigned resets = board.resets();
    ASSERT_EQ(call(routine(100, 3, 100, GetParam().fed)), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_EQ(board.resets() - resets, GetParam().resets);
    const auto &notices = board.notices();
    const bool reset_noticed =
        std::find(notices.begin(), notices.end(), "reset: hardware watchdog timeout") != notices.end();
    EXPECT_EQ(reset_noticed, !GetParam().fed);
    EXPECT_EQ(result(1) != 0xDEADBEEFu, GetParam().fed) << "the routine's results, only where it finished";
    command("iw 4001000c");  // power-on, and the watchdog where it bit
}

INSTANTIATE_TEST_SUITE_P(Table, WatchdogFeeding,
                         ::testing::Values(FeedCase{"Fed", true, 0}, FeedCase{"Unfed", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
