// Which blocks the board takes for poll loops, the one kind of code that
// provably waits: each case is one block, assembled for the chip, from its
// first instruction to the branch that closes it.
#include <gtest/gtest.h>

#include <algorithm>

#include "assemble.h"
#include "disassembler.h"
#include "image.h"
#include "poll_loops.h"
#include "temporary_directory.h"

namespace {

constexpr uint32_t AT = 0x1FFF8000;

struct Block {
    const char *name;
    const char *code;  // from the label 1 at its start to its closing branch
    bool poll;
};

class PollLoop : public ::testing::TestWithParam<Block> {};

TEST_P(PollLoop, IsToldFromCodeThatCanEndByItself) {
    testing_support::TemporaryDirectory dir;
    const std::string source = std::string("    .syntax unified\n    .thumb\n    .text\n    .global start\n"
                                           "    .thumb_func\nstart:\n") +
                               GetParam().code + "\n";
    const vboard::Image image =
        vboard::Image::load(testing_support::assemble(dir, "block", source, {.text = AT, .entry = "start"}));
    const std::vector<uint8_t> &code = image.segments().at(0).bytes;
    vboard::Disassembler disassembler;
    auto block = disassembler.instructions(code, AT, vboard::CoreRegisters{});
    // The block ends at its first branch, as the engine's does; a literal
    // pool may follow.
    const auto branch = std::ranges::find_if(block, [](const auto &i) { return i.branch_target.has_value(); });
    if (branch != block.end()) block.erase(branch + 1, block.end());
    const uint32_t size = block.empty() ? 0 : block.back().address + block.back().size - AT;
    EXPECT_EQ(vboard::is_poll_loop(block, AT, size), GetParam().poll);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, PollLoop,
    ::testing::Values(
        // The monitor's own shape: the status tested, a copy made of it.
        Block{"LoadTestBranchBack", "1: ldrb r2, [r3, #5]\n tst.w r2, #60\n uxtb r4, r2\n beq 1b", true},
        Block{"TwoLoadsOfTheStatus", "1: ldrb r1, [r0, #5]\n ldrb r2, [r0, #5]\n tst r1, #4\n beq 1b", true},
        Block{"ShiftedIntoTheFlags", "1: ldrb r2, [r3, #5]\n lsls r2, r2, #30\n bpl 1b", true},
        Block{"AddressFromALiteral", "1: ldr r3, =0x40038400\n ldrb r2, [r3, #5]\n tst r2, #4\n beq 1b\n .ltorg",
              true},
        Block{"CountingTries", "1: adds r5, #1\n ldrb r1, [r0, #5]\n tst r1, #4\n beq 1b", false},
        Block{"MovingPointer", "1: ldrb r1, [r0], #1\n tst r1, #4\n beq 1b", false},
        Block{"StoringEachPass", "1: ldrb r1, [r0, #5]\n strb r1, [r4]\n tst r1, #4\n beq 1b", false},
        Block{"ConditionalInsideIt", "1: ldrb r1, [r0, #5]\n tst r1, #4\n it ne\n movne r2, #1\n beq 1b", false},
        Block{"FlagsFromTheLastPass", "1: ldrb r1, [r0, #5]\n adcs r2, r1, #0\n tst r1, #4\n beq 1b", false},
        Block{"BranchingElsewhere", "1: ldrb r1, [r0, #5]\n tst r1, #4\n beq 2f\n2: nop", false},
        Block{"NoLoadAtAll", "1: tst r1, #4\n beq 1b", false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
