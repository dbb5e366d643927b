// The board stops for console input where the firmware polls the serial
// status in a loop, and only there: reads that one pass of straight-line
// code makes are a look, and the code goes on past them. Each routine is
// called with the monitor's go command and leaves what it read in RAM.
#include "assemble.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "temporary_directory.h"

namespace {

using testing_support::MonitorTest;

constexpr uint32_t ROUTINE = 0x1FFF8000;
constexpr uint32_t RESULT = 0x1FFF9000;

class InputWaits : public MonitorTest {
protected:
    // source: the routine's body, with r0 the channel's registers and r4
    // where its results go; it returns with bx lr.
    void place(std::string_view body) {
        const std::string source = std::string(R"(
    .syntax unified
    .thumb
    .text
    .global routine
    .thumb_func
routine:
    push {r4, lr}
    ldr r0, =0x40038400
    ldr r4, =)") + std::to_string(RESULT) + "\n" + std::string(body) + R"(
    pop {r4, pc}
    .ltorg
)";
        const std::string elf = testing_support::assemble(dir_, "routine", source, {.text = ROUTINE, .entry = "routine"});
        const vboard::Image image = vboard::Image::load(elf);
        for (const auto &segment : image.segments()) vboard::write_memory(board, segment.address, segment.bytes);
    }
    std::vector<uint8_t> result(uint32_t length) { return vboard::read_memory(board, RESULT, length); }

    testing_support::TemporaryDirectory dir_;
};

// SSR reads TDRE | TBI (0x03) with nothing received; SCR 0x01 turns the
// receiver off and 0x03 on again.
struct StraightLine {
    const char *name;
    const char *before;  // what the routine does before its two reads
    const char *after;
};

class TwoReadsInARow : public InputWaits, public ::testing::WithParamInterface<StraightLine> {};

TEST_P(TwoReadsInARow, AreOneLookAndTheRoutineComesBack) {
    place(std::string(GetParam().before) + R"(
    ldrb r1, [r0, #5]
    ldrb r2, [r0, #5]
    strb r1, [r4]
    strb r2, [r4, #1]
)" + GetParam().after);
    EXPECT_EQ(command("g 1fff8001"), "monitor> ") << board.lockup_reason();
    EXPECT_EQ(result(2), (std::vector<uint8_t>{0x03, 0x03}));
    EXPECT_EQ(board.lockup_reason(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, TwoReadsInARow,
    ::testing::Values(StraightLine{"ReceiverOn", "", ""},
                      StraightLine{"ReceiverOff", "    movs r3, #1\n    strb r3, [r0, #1]\n",
                                   "    movs r3, #3\n    strb r3, [r0, #1]\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The same two reads in a loop that waits for a byte: the second pass finds
// the status as the first did, and the board waits there for input.
TEST_F(InputWaits, TwoReadsInALoopStillWaitForInput) {
    place(R"(
1:  ldrb r1, [r0, #5]
    ldrb r2, [r0, #5]
    tst r1, #4
    beq 1b
    ldrh r3, [r0, #8]
    strb r3, [r4]
)");
    board.type("g 1fff8001\r");
    EXPECT_EQ(run_to_input_wait(), "g 1fff8001\r\n");
    EXPECT_EQ(type("x"), "monitor> ");
    EXPECT_EQ(result(1), (std::vector<uint8_t>{'x'}));
}

}  // namespace
