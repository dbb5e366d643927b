// The configuration and control register's traps in a user's routine:
// with CCR.DIV_0_TRP a divide by zero, with CCR.UNALIGN_TRP an unaligned
// half-word or word access, is a usage fault at the instruction, which
// does not run; without them the divide gives 0 and the access is made.
// Accesses of several words fault unaligned either way. With faults masked,
// as the monitor runs, the fault locks the core up and CFSR tells which.
#include "board_memory.h"
#include "routine_fixture.h"

namespace {

using testing_support::RoutineTest;
using vboard::Board;

constexpr uint32_t CCR = 0xE000ED14;
constexpr uint32_t CFSR = 0xE000ED28;
constexpr uint32_t HFSR = 0xE000ED2C;
constexpr uint32_t UNALIGNED = 1u << 24;
constexpr uint32_t DIVBYZERO = 1u << 25;

// r1 holds the results' address; the routine stores r0 there and returns.
// A trap is set by writing CCR with r3, then the routine goes on in a new
// block (the isb ends it), as firmware sets CCR before it relies on it.
// With ccr 0, CCR is left as it is.
std::string routine(uint32_t ccr, const std::string &body) {
    const std::string set_ccr = ccr == 0 ? "" : "    ldr r3, =" + std::to_string(ccr) + "\n    str r3, [r2]\n    isb\n";
    return "    push {r4, lr}\n"
           "    ldr r2, =0xe000ed14\n" + set_ccr +
           "    ldr r1, =0x1fff0800\n"
           "    movs r0, #6\n"
           "    movs r4, #0\n" + body +
           "    str r0, [r1]\n"
           "    pop {r4, pc}\n";
}

struct TrapCase {
    const char *name;
    uint32_t ccr;        // 0x200 is the reset value: no trap
    const char *body;    // the instruction that may trap is at "trap"
    uint32_t result;     // what the routine stores, or 0 for a trap
    uint32_t cfsr;       // 0 for no fault
};

void PrintTo(const TrapCase &c, std::ostream *os) {
    *os << c.name;
}

class CcrTraps : public RoutineTest, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(CcrTraps, FaultOnlyWhereTheChipDoes) {
    const TrapCase &c = GetParam();
    const Board::Stop stop = call(routine(c.ccr, c.body));
    if (c.cfsr == 0) {
        ASSERT_EQ(stop, Board::Stop::INPUT_WAIT) << board.lockup_reason();
        EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
        EXPECT_EQ(result(0), c.result);
        EXPECT_EQ(vboard::read32(board, CFSR), 0u);
        return;
    }
    ASSERT_EQ(stop, Board::Stop::LOCKUP);
    EXPECT_EQ(output, "g 1fff0101\r\n");
    const std::string what = c.cfsr == DIVBYZERO ? "usage fault: divide by zero" : "usage fault: unaligned access";
    const uint32_t trap = label("trap");
    ASSERT_NE(trap, 0u);
    char expected[96];
    std::snprintf(expected, sizeof expected, "%s at pc 0x%08x", what.c_str(), static_cast<unsigned>(trap));
    EXPECT_EQ(board.lockup_reason().rfind(expected, 0), 0u) << board.lockup_reason();
    EXPECT_EQ(board.pc(), trap) << "stopped at the instruction that trapped";
    EXPECT_EQ(board.reg(vboard::CoreRegister::R0), 6u) << "the instruction did not run";
    EXPECT_EQ(result(0), 0xDEADBEEFu) << "nothing after it ran";
    EXPECT_EQ(vboard::read32(board, CFSR), c.cfsr);
    EXPECT_EQ(vboard::read32(board, HFSR), 0x40000000u) << "escalated: FORCED";
}

constexpr uint32_t OFF = 0x200, DIV = 0x210, ALIGN = 0x208;

INSTANTIATE_TEST_SUITE_P(
    Table, CcrTraps,
    ::testing::Values(
        // Divides: by zero gives 0 unless the trap is on.
        TrapCase{"SdivByZeroGivesZero", OFF, "trap: sdiv r0, r0, r4\n", 0, 0},
        TrapCase{"UdivByZeroGivesZero", OFF, "trap: udiv r0, r0, r4\n", 0, 0},
        TrapCase{"SdivByZeroTraps", DIV, "trap: sdiv r0, r0, r4\n", 0, DIVBYZERO},
        TrapCase{"UdivByZeroTraps", DIV, "trap: udiv r0, r4\n", 0, DIVBYZERO},
        TrapCase{"DivideByOtherThanZero", DIV, "    movs r4, #3\ntrap: udiv r0, r0, r4\n", 2, 0},
        TrapCase{"DivideTrapIsNotTheAlignmentTrap", ALIGN, "trap: sdiv r0, r0, r4\n", 0, 0},
        // The engine skips an instruction whose condition fails, and so
        // does the trap.
        TrapCase{"ConditionFailedDivide", DIV, "    cmp r0, r0\n    it ne\ntrap: sdivne r0, r0, r4\n", 6, 0},
        // Single accesses: unaligned ones are made unless the trap is on.
        TrapCase{"UnalignedWordReadIsMade", OFF, "    str r0, [r1, #4]\n    adds r2, r1, #5\n"
                                                  "trap: ldr r0, [r2]\n    lsrs r0, r0, #24\n", 0xEF, 0},
        TrapCase{"UnalignedWordReadTraps", ALIGN, "    adds r2, r1, #5\ntrap: ldr r0, [r2]\n", 0, UNALIGNED},
        TrapCase{"UnalignedHalfwordReadTraps", ALIGN, "    adds r2, r1, #5\ntrap: ldrh r0, [r2]\n", 0, UNALIGNED},
        TrapCase{"UnalignedSignedHalfwordTraps", ALIGN, "    adds r2, r1, #5\ntrap: ldrsh.w r0, [r2, #2]\n", 0, UNALIGNED},
        TrapCase{"UnalignedWordStoreTraps", ALIGN, "trap: str.w r0, [r1, #2]\n", 0, UNALIGNED},
        TrapCase{"RegisterOffsetTraps", ALIGN, "    movs r2, #6\ntrap: str r0, [r1, r2]\n", 0,
                 UNALIGNED},
        TrapCase{"PostIndexedUsesTheBase", ALIGN, "    adds r2, r1, #4\ntrap: ldr r0, [r2], #1\n    movs r0, #9\n", 9,
                 0},
        TrapCase{"AlignedAccessesRun", ALIGN, "    adds r2, r1, #6\n    strh r0, [r2]\ntrap: ldr r0, [r1, #4]\n"
                                            "    lsrs r0, r0, #16\n", 6, 0},
        TrapCase{"BytesNeverTrap", ALIGN, "    adds r2, r1, #5\n    strb r0, [r2]\ntrap: ldrb r0, [r2]\n", 6, 0},
        TrapCase{"AlignmentTrapIsNotTheDivideTrap", DIV, "    adds r2, r1, #5\n    strb r0, [r2]\n"
                                                        "trap: ldrh r0, [r2]\n    uxtb r0, r0\n", 6, 0},
        // Accesses of several words need a word address with or without it.
        TrapCase{"UnalignedLdrdTrapsAlways", OFF, "    adds r2, r1, #2\ntrap: ldrd r0, r3, [r2]\n", 0, UNALIGNED}),
    [](const auto &info) { return std::string(info.param.name); });

// A store that traps leaves memory as it was.
TEST_F(RoutineTest, TrappedStoreWritesNothing) {
    ASSERT_EQ(call(routine(ALIGN, "    movs r2, #0\n    str r2, [r1, #4]\n    subs r2, #1\n    adds r3, r1, #5\n"
                                  "trap: str r2, [r3]\n")),
              Board::Stop::LOCKUP);
    EXPECT_EQ(vboard::read32(board, RESULTS + 4), 0u);
    EXPECT_EQ(vboard::read32(board, RESULTS + 8), 0xDEADBEEFu);
}

// Turned off again, the trap is gone: the divide gives 0 once more.
TEST_F(RoutineTest, TrapsGoWhenCcrClearsThem) {
    const std::string body = "    ldr r3, =0x200\n    str r3, [r2]\n    isb\ntrap: sdiv r0, r0, r4\n";
    ASSERT_EQ(call(routine(DIV, body)), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(result(0), 0u);
}

// A reset puts CCR back to its reset value, and the traps with it.
TEST_F(RoutineTest, ResetClearsTheTraps) {
    ASSERT_EQ(call(routine(DIV, "trap: sdiv r0, r0, r4\n")), Board::Stop::LOCKUP);
    board.reset();
    board.run();
    board.take_output();
    EXPECT_EQ(vboard::read32(board, CCR), 0x200u);
    ASSERT_EQ(call(routine(0, "trap: sdiv r0, r0, r4\n")), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(result(0), 0u);
}

}  // namespace
