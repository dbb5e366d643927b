// The go command: code called at a user-given address with one argument,
// returning to the prompt; and what happens when it does not return.
#include <vector>

#include "board_memory.h"
#include "go_fixture.h"

namespace {

using namespace testing_support;

struct GoCase {
    const char *line;
    uint32_t argument;
};

class GoArguments : public GoTest, public ::testing::WithParamInterface<GoCase> {};

TEST_P(GoArguments, RoutineGetsArgumentInR0AndThePromptComesBack) {
    EXPECT_EQ(command(GetParam().line), "monitor> ");
    EXPECT_EQ(vboard::read32(board, RESULT), GetParam().argument);
}

INSTANTIATE_TEST_SUITE_P(Lines, GoArguments,
                         ::testing::Values(GoCase{"g 1fff0101", 0}, GoCase{"g 1fff0101 5", 5},
                                           GoCase{"G 1fff0101 ffffffff", 0xFFFFFFFF},
                                           GoCase{"g1fff0101,123456789", 0x23456789},
                                           GoCase{"g 1fff0101 2 3", 2}));

TEST_F(GoTest, WithoutAnAddressIsAnError) {
    for (const char *line : {"g", "go", "g xyz"}) {
        EXPECT_EQ(command(line), "error.\r\nmonitor> ") << line;
    }
    EXPECT_EQ(vboard::read32(board, RESULT), 0xDEADBEEFu);
}

TEST_F(GoTest, LeavesTheCurrentAddressAlone) {
    command("db 1fff0000 1fff000f");
    command("g 1fff0101 1");
    EXPECT_EQ(command("db").substr(0, 10), "1fff0010: ");
}

TEST_F(GoTest, CharacterAfterGBelongsToTheAddress) {
    // "gb 100" calls 0xb with 0x100: make the code there spin so the board
    // shows where the call went.
    vboard::write_memory(board, 0xA, {0xFE, 0xE7});  // b .
    expect_lockup("gb 100", "endless loop at pc 0x0000000a");
    EXPECT_EQ(board.reg(vboard::CoreRegister::R0), 0x100u);
}

TEST_F(GoTest, EvenAddressLocksTheCoreUp) {
    expect_lockup("g 100", "invalid state (branch to an even address) at pc 0x00000100");
    // The board stays stopped until reset.
    EXPECT_EQ(board.run(), vboard::Board::Stop::LOCKUP);
    board.reset();
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
}

TEST_F(GoTest, RoutineThatSpinsIsReportedNotHung) {
    vboard::write_memory(board, ROUTINE, {0xFE, 0xE7});
    expect_lockup("g 1fff0101", "endless loop at pc 0x1fff0100");
}

TEST_F(GoTest, FaultInsideCalledCodeIsALockup) {
    // ldr r0, [r0]: with the argument pointing at unmapped space
    vboard::write_memory(board, ROUTINE, {0x00, 0x68, 0x70, 0x47});
    expect_lockup("g 1fff0101 70000000", "bus fault reading 0x70000000 at pc 0x1fff0100");
}

TEST_F(GoTest, RoutineChangedWithTheMonitorRunsAsChanged) {
    // The firmware's own stores change code the core has run before: the
    // next call runs the new instructions, not a stale translation.
    EXPECT_EQ(command("g 1fff0101 11"), "monitor> ");
    EXPECT_EQ(command("mw 1fff0100 60484901"), "monitor> ");  // ldr r1, [pc, #4]; str r0, [r1, #4]
    EXPECT_EQ(command("g 1fff0101 22"), "monitor> ");
    EXPECT_EQ(vboard::read32(board, RESULT), 0x11u);
    EXPECT_EQ(vboard::read32(board, RESULT + 4), 0x22u);
    EXPECT_EQ(command("mw 1fff0100 60884901"), "monitor> ");  // ldr r1, [pc, #4]; str r0, [r1, #8]
    EXPECT_EQ(command("g 1fff0101 33"), "monitor> ");
    EXPECT_EQ(vboard::read32(board, RESULT + 8), 0x33u);
}

// A routine rewritten in place with as many bytes but fewer instructions:
// the count follows the new code, as it does for code the core never ran.
TEST_F(GoTest, RoutineRewrittenInPlaceIsCountedAsItIsNow) {
    auto instructions_of_a_call = [this] {
        const uint64_t before = board.instructions();
        EXPECT_EQ(command("g 1fff0101"), "monitor> ");
        return board.instructions() - before;
    };
    EXPECT_EQ(command("mw 1fff0100 22022101"), "monitor> ");  // movs r1, #1; movs r2, #2
    const uint64_t three = instructions_of_a_call();          // with bx lr
    EXPECT_EQ(command("mw 1fff0100 0101f04f"), "monitor> ");  // mov.w r1, #1
    EXPECT_EQ(instructions_of_a_call(), three - 1);
    EXPECT_EQ(command("mw 1fff0100 22022101"), "monitor> ");
    EXPECT_EQ(instructions_of_a_call(), three);
}

// Code in SRAM that runs often is counted from a table, without its bytes
// compared each time: the firmware's own stores into it must still be seen,
// and the count stays exact. Each routine loops r0 times.
class HotLoopTest : public GoTest {
protected:
    uint64_t instructions_of(const std::string &line) {
        const uint64_t before = board.instructions();
        EXPECT_EQ(command(line), "monitor> ");
        return board.instructions() - before;
    }
};

TEST_F(HotLoopTest, ChangedByTheMonitorItRunsAndIsCountedAsChanged) {
    // movs r2, #0; 1: adds r2, #3; nop; nop; subs r0, #1; bne 1b;
    // ldr r1, [pc, #4]; str r2, [r1]; bx lr; nop; .word FAR_RESULT, away
    // from the code's page
    constexpr uint32_t FAR_RESULT = 0x1FFF8000;
    vboard::write_memory(board, ROUTINE, {0x00, 0x22, 0x03, 0x32, 0x00, 0xBF, 0x00, 0xBF, 0x01, 0x38, 0xFA, 0xD1,
                                 0x01, 0x49, 0x0A, 0x60, 0x70, 0x47, 0x00, 0xBF});
    vboard::write32(board, ROUTINE + 20, FAR_RESULT);
    const uint64_t thousand = instructions_of("g 1fff0101 3e8");
    EXPECT_EQ(vboard::read32(board, FAR_RESULT), 3000u);
    EXPECT_EQ(instructions_of("g 1fff0101 7d0") - thousand, 5u * 1000);  // five a turn
    EXPECT_EQ(command("mh 1fff0102 3205"), "monitor> ");                  // adds r2, #5
    EXPECT_EQ(instructions_of("g 1fff0101 3e8"), thousand);
    EXPECT_EQ(vboard::read32(board, FAR_RESULT), 5000u);
    // The two nops become one nop.w in their place: four a turn.
    EXPECT_EQ(command("mw 1fff0104 8000f3af"), "monitor> ");
    EXPECT_EQ(instructions_of("g 1fff0101 3e8"), thousand - 1000);
    EXPECT_EQ(vboard::read32(board, FAR_RESULT), 5000u);
}

// As a debugger's or a loader's write would change it, not the firmware's.
TEST_F(HotLoopTest, ChangedBehindTheFirmwaresBackItIsCountedAsChanged) {
    // movs r2, #0; 1: adds r2, #3; nop; nop; subs r0, #1; bne 1b; bx lr
    vboard::write_memory(board, ROUTINE, {0x00, 0x22, 0x03, 0x32, 0x00, 0xBF, 0x00, 0xBF, 0x01, 0x38, 0xFA, 0xD1, 0x70, 0x47});
    const uint64_t thousand = instructions_of("g 1fff0101 3e8");
    EXPECT_EQ(instructions_of("g 1fff0101 3e8"), thousand);
    vboard::write_memory(board, ROUTINE + 4, {0xAF, 0xF3, 0x00, 0x80});  // nop.w in the nops' place
    EXPECT_EQ(instructions_of("g 1fff0101 3e8"), thousand - 1000);
}

TEST_F(HotLoopTest, StoringNextToItselfEveryTurnLosesNoStoreAndNoCount) {
    // movs r2, #0; ldr r1, [pc, #12]; 1: adds r2, #3; str r2, [r1];
    // subs r0, #1; bne 1b; bx lr; nop; .word RESULT, in the loop's own page
    vboard::write_memory(board, ROUTINE, {0x00, 0x22, 0x03, 0x49, 0x03, 0x32, 0x0A, 0x60, 0x01, 0x38, 0xFB, 0xD1, 0x70,
                                 0x47, 0x00, 0xBF});
    vboard::write32(board, ROUTINE + 16, RESULT);
    std::vector<uint64_t> counts;
    for (const char *line : {"g 1fff0101 3e8", "g 1fff0101 7d0", "g 1fff0101 3e8", "g 1fff0101 7d0"}) {
        counts.push_back(instructions_of(line));
        EXPECT_EQ(vboard::read32(board, RESULT), line[11] == '3' ? 3000u : 6000u) << line;
    }
    EXPECT_EQ(counts[1] - counts[0], 4u * 1000);  // four a turn
    EXPECT_EQ(counts[2], counts[0]);
    EXPECT_EQ(counts[3], counts[1]);
}

}  // namespace
