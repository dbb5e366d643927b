// What the Cortex-M3 faults on in code called with the go command where
// the engine alone would run on: instructions it does not have, accesses of
// several words from unaligned addresses, and bus faults inside a block,
// each at the instruction itself.
#include <gmock/gmock.h>

#include <cstdio>
#include <vector>

#include "assemble.h"
#include "board_memory.h"
#include "go_fixture.h"
#include "program_run.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;

namespace {

using namespace testing_support;

// ARMv8-M instructions, which the Cortex-M3 does not have: on the chip each
// is undefined and, with faults masked, locks the core up.
struct ArmV8MInstruction {
    const char *name;
    std::vector<uint8_t> code;  // followed by bx lr
    friend void PrintTo(const ArmV8MInstruction &instruction, std::ostream *out) { *out << instruction.name; }
};

class ArmV8MInstructions : public GoTest, public ::testing::WithParamInterface<ArmV8MInstruction> {};

TEST_P(ArmV8MInstructions, LockTheCoreUpAsAUsageFault) {
    std::vector<uint8_t> code = GetParam().code;
    code.insert(code.end(), {0x70, 0x47});
    vboard::write_memory(board, ROUTINE, code);
    expect_lockup("g 1fff0101 1fff0200", "usage fault: undefined instruction at pc 0x1fff0100");
    EXPECT_EQ(vboard::read32(board, RESULT), 0xDEADBEEFu);
}

INSTANTIATE_TEST_SUITE_P(
    Mainline, ArmV8MInstructions,
    ::testing::Values(ArmV8MInstruction{"lda", {0xD0, 0xE8, 0xAF, 0x0F}},   // lda r0, [r0]
                      ArmV8MInstruction{"stl", {0xC0, 0xE8, 0xAF, 0x0F}}),  // stl r0, [r0]
    [](const auto &info) { return std::string(info.param.name); });

// movs r3, #5; the 32-bit instruction at 0x1fff0102; ldr r2, [pc, #4]
// (RESULT); str r3, [r2]; bx lr. Only registers a called routine may
// change, so that the monitor goes on as before when it returns.
std::vector<uint8_t> routine_around(uint16_t first, uint16_t second) {
    return {0x05, 0x23, static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(second),
            static_cast<uint8_t>(second >> 8), 0x01, 0x4A, 0x13, 0x60, 0x70, 0x47};
}

// Instructions of the DSP extension, which the Cortex-M3 does not have
// either, though the engine's model runs some of them: after the
// instruction before it, each is an undefined instruction at its own
// address. Their neighbours of the base architecture run on.
struct WideInstruction {
    const char *name;
    uint16_t first, second;
    bool on_the_m3;
    friend void PrintTo(const WideInstruction &instruction, std::ostream *out) { *out << instruction.name; }
};

class WideInstructions : public GoTest, public ::testing::WithParamInterface<WideInstruction> {};

TEST_P(WideInstructions, RunOnlyIfTheCortexM3HasThem) {
    const WideInstruction &instruction = GetParam();
    auto place = [this](uint16_t first, uint16_t second) {
        vboard::write_memory(board, ROUTINE, routine_around(first, second));
        vboard::write32(board, ROUTINE + 12, RESULT);
    };
    place(instruction.first, instruction.second);
    if (instruction.on_the_m3) {
        EXPECT_EQ(command("g 1fff0101"), "monitor> ");
        EXPECT_EQ(vboard::read32(board, RESULT), 5u);
        EXPECT_EQ(command("dw 1fff0200 1fff0203"), "1fff0200: 00000005                              ....            \r\nmonitor> ");
        return;
    }
    uint64_t before = board.instructions();
    expect_lockup("g 1fff0101", "usage fault: undefined instruction at pc 0x1fff0102");
    const uint64_t counted = board.instructions() - before;
    EXPECT_EQ(board.reg(vboard::CoreRegister::R3), 5u) << "the instruction before it ran";
    EXPECT_EQ(vboard::read32(board, RESULT), 0xDEADBEEFu) << "nothing after it ran";
    // Counted as far as the engine counts up to an undefined instruction of its own.
    board.reset();
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    board.take_output();
    place(0xDE00, 0xBF00);  // udf #0; nop
    before = board.instructions();
    expect_lockup("g 1fff0101", "usage fault: undefined instruction at pc 0x1fff0102");
    EXPECT_EQ(counted, board.instructions() - before);
}

INSTANTIATE_TEST_SUITE_P(
    DspExtension, WideInstructions,
    ::testing::Values(WideInstruction{"smlad", 0xFB21, 0x3002, false}, WideInstruction{"smusdx", 0xFB41, 0xF012, false},
                      WideInstruction{"smlsld", 0xFBD2, 0x01C3, false}, WideInstruction{"smlaldx", 0xFBC2, 0x01D3, false},
                      WideInstruction{"usada8", 0xFB71, 0x3002, false}, WideInstruction{"smulwb", 0xFB31, 0xF002, false},
                      WideInstruction{"ssat16", 0xF321, 0x0003, false}, WideInstruction{"usat16", 0xF3A1, 0x0004, false},
                      WideInstruction{"uxtah", 0xFA11, 0xF082, false}, WideInstruction{"sxtab", 0xFA41, 0xF082, false},
                      WideInstruction{"mla", 0xFB01, 0x3002, true}, WideInstruction{"smlal", 0xFBC2, 0x0103, true},
                      WideInstruction{"sdiv", 0xFB91, 0xF0F2, true}, WideInstruction{"ssat", 0xF301, 0x0003, true},
                      WideInstruction{"sxth", 0xFA0F, 0xF081, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A bit-band access whose word is past the end of SRAM is a bus fault at
// the instruction that makes it, though an instruction before it in the
// block ran.
struct BitBandFault {
    const char *line;
    uint16_t access;
    const char *reason;
};

class BitBandFaults : public GoTest, public ::testing::WithParamInterface<BitBandFault> {};

TEST_P(BitBandFaults, AreAtTheAccessItself) {
    vboard::write_memory(board, ROUTINE, routine_around(0x2100, GetParam().access));  // movs r1, #0 before it
    expect_lockup(GetParam().line, GetParam().reason);
    EXPECT_EQ(board.reg(vboard::CoreRegister::PC), 0x1FFF0104u);
    EXPECT_EQ(board.reg(vboard::CoreRegister::R3), 5u) << "the instructions before it ran";
}

INSTANTIATE_TEST_SUITE_P(
    LoadsAndStores, BitBandFaults,
    ::testing::Values(BitBandFault{"g 1fff0101 22200000", 0x7800, "bus fault reading 0x22200000 at pc 0x1fff0104"},
                      BitBandFault{"g 1fff0101 22200004", 0x7001, "bus fault writing 0x22200004 at pc 0x1fff0104"}));

// Accesses of several words at once need a word-aligned address on the
// chip, where single loads and stores do not: from an odd one each is a
// usage fault at its own address, before it runs; from an aligned one it
// runs as usual, and the monitor goes on after it.
struct MultiwordAccess {
    const char *name;
    uint16_t first, second;  // a 16-bit one with a nop after it; r1, r2 or r12 loaded
    friend void PrintTo(const MultiwordAccess &access, std::ostream *out) { *out << access.name; }
};

class MultiwordAccesses : public GoTest, public ::testing::WithParamInterface<MultiwordAccess> {};

TEST_P(MultiwordAccesses, NeedAWordAlignedAddress) {
    const MultiwordAccess &access = GetParam();
    vboard::write_memory(board, ROUTINE, routine_around(access.first, access.second));
    vboard::write32(board, ROUTINE + 12, RESULT);
    EXPECT_EQ(command("g 1fff0101 1fff0400"), "monitor> ");
    EXPECT_EQ(command("dw 1fff0200 1fff0203"), "1fff0200: 00000005                              ....            \r\nmonitor> ");
    EXPECT_EQ(command("mw 1fff0200 deadbeef"), "monitor> ");
    expect_lockup("g 1fff0101 1fff0402", "usage fault: unaligned access at pc 0x1fff0102");
    EXPECT_EQ(board.reg(vboard::CoreRegister::R3), 5u) << "the instruction before it ran";
    EXPECT_EQ(board.reg(vboard::CoreRegister::R0), 0x1FFF0402u) << "no write-back";
    EXPECT_EQ(vboard::read32(board, RESULT), 0xDEADBEEFu) << "nothing after it ran";
}

INSTANTIATE_TEST_SUITE_P(
    LoadsAndStores, MultiwordAccesses,
    ::testing::Values(MultiwordAccess{"ldm", 0xC806, 0xBF00}, MultiwordAccess{"stm", 0xC006, 0xBF00},
                      MultiwordAccess{"ldm_w", 0xE890, 0x1002}, MultiwordAccess{"ldmdb", 0xE910, 0x0006},
                      MultiwordAccess{"ldrd", 0xE9D0, 0x1200}, MultiwordAccess{"strd", 0xE9C0, 0x1202}),
    [](const auto &info) { return std::string(info.param.name); });

// The same when an instruction just before it in the block moves the base:
// the fault depends on the address the access itself uses.
struct MovedBase {
    const char *name;
    uint16_t move, access;  // the move of the base from r0, by 2; the access
    vboard::CoreRegister base;
    uint16_t on_r0;  // the same access from r0, as it holds the address when the block begins
    friend void PrintTo(const MovedBase &moved, std::ostream *out) { *out << moved.name; }
};

class MovedBases : public GoTest, public ::testing::WithParamInterface<MovedBase> {};

TEST_P(MovedBases, NeedAWordAlignedAddressWhereTheyRun) {
    const MovedBase &moved = GetParam();
    auto place = [this](uint16_t first, uint16_t second) {
        vboard::write_memory(board, ROUTINE, routine_around(first, second));
        vboard::write32(board, ROUTINE + 12, RESULT);
    };
    place(moved.move, moved.access);
    EXPECT_EQ(command("g 1fff0101 1fff03fe"), "monitor> ");
    EXPECT_EQ(vboard::read32(board, RESULT), 5u);
    EXPECT_EQ(command("mw 1fff0200 deadbeef"), "monitor> ");
    uint64_t before = board.instructions();
    expect_lockup("g 1fff0101 1fff0400", "usage fault: unaligned access at pc 0x1fff0104");
    const uint64_t counted = board.instructions() - before;
    EXPECT_EQ(board.reg(vboard::CoreRegister::R3), 5u) << "the instructions before it ran";
    EXPECT_EQ(board.reg(moved.base), 0x1FFF0402u) << "moved, with no write-back";
    EXPECT_EQ(vboard::read32(board, RESULT), 0xDEADBEEFu) << "nothing after it ran";
    // Counted as when the base is unaligned as the block begins.
    board.reset();
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    board.take_output();
    place(0xBF00, moved.on_r0);  // nop before it
    before = board.instructions();
    expect_lockup("g 1fff0101 1fff0402", "usage fault: unaligned access at pc 0x1fff0104");
    EXPECT_EQ(counted, board.instructions() - before);
}

INSTANTIATE_TEST_SUITE_P(
    LoadsAndStores, MovedBases,
    // adds r0, #2; ldm r0!, {r1, r2} and adds r1, r0, #2; stm r1!, {r2} (stm r0!, {r2} from r0)
    ::testing::Values(MovedBase{"adds_ldm", 0x3002, 0xC806, vboard::CoreRegister::R0, 0xC806},
                      MovedBase{"adds_stm", 0x1C81, 0xC104, vboard::CoreRegister::R1, 0xC004}),
    [](const auto &info) { return std::string(info.param.name); });

// Code written all over RAM, as a debugger or a loader does, leaves no
// hook behind at every place a moved base ever ran: the checks stay few,
// and one whose hook went with the rest is found again when its code next
// runs, faulting as before.
using MovedBasesAllOverRam = GoTest;

TEST_F(MovedBasesAllOverRam, StayFewAndStillFaultWhereTheyRunAgain) {
    constexpr uint32_t FIRST = 0x1FFF1000;
    constexpr int PLACES = 3 * static_cast<int>(vboard::MovedBaseChecks::MOST);
    char line[48];
    for (int i = 0; i < PLACES; ++i) {
        const uint32_t at = FIRST + 16 * static_cast<uint32_t>(i);
        vboard::write_memory(board, at, routine_around(0x3002, 0xC806));  // adds r0, #2; ldm r0!, {r1, r2}
        vboard::write32(board, at + 12, RESULT);
        std::snprintf(line, sizeof line, "g %x 1fff03fe", static_cast<unsigned>(at | 1));
        ASSERT_EQ(command(line), "monitor> ") << line;
    }
    EXPECT_EQ(vboard::read32(board, RESULT), 5u);
    EXPECT_LE(board.core().moved_base_checks(), vboard::MovedBaseChecks::MOST);
    expect_lockup("g 1fff1001 1fff0400", "usage fault: unaligned access at pc 0x1fff1004");
}

// The same from flash, in a block that runs aligned first: the instruction
// keeps its check in the table's fast path, and faults on the next turn.
TEST(MovedBaseInFlash, FaultsOnTheTurnItsBaseIsUnaligned) {
    TemporaryDirectory dir;
    std::string elf = assemble(dir, "moved", R"(
    .syntax unified
    .thumb
    .text
    .word 0x20010000
    .word reset
    .global reset
    .thumb_func
reset:
    ldr r0, =0x1fff0400
    movs r4, #0
1:  adds r1, r0, r4
    ldmia r1!, {r2, r3}
    adds r4, #1
    b 1b
)",
                               {.text = 0, .entry = "reset"});
    auto run = run_program({elf}, "", within(std::chrono::seconds(10)));
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr("vboard: lockup: usage fault: unaligned access at pc 0x0000000e")) << run.err;
    EXPECT_THAT(run.err, HasSubstr("r4  0x00000001")) << "the second turn" << run.err;
}

}  // namespace
