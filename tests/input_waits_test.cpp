// The board stops for console input where the firmware polls the serial
// status in a loop, and only there: reads that one pass of straight-line
// code makes are a look, and the code goes on past them. Each routine is
// called with the monitor's go command and leaves what it read in RAM.
#include "assemble.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "build_files.h"
#include "program_run.h"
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
        const vboard::Image image = vboard::Image::load(routine_elf(body));
        for (const auto &segment : image.segments()) vboard::write_memory(board, segment.address, segment.bytes);
    }
    std::string routine_elf(std::string_view body) {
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
        return testing_support::assemble(dir_, "routine", source, {.text = ROUTINE, .entry = "routine"});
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

// Receives with a timeout: each gives up where nothing comes, as on the
// chip, prints T and comes back; none is an input wait or a lockup. r2, r3
// and r5 are free.
struct Timeout {
    const char *name;
    const char *body;
};

class ReceiveWithATimeout : public InputWaits, public ::testing::WithParamInterface<Timeout> {};

TEST_P(ReceiveWithATimeout, GivesUpAndComesBack) {
    place(GetParam().body);
    EXPECT_EQ(command("g 1fff8001"), "Tmonitor> ") << board.lockup_reason();
    EXPECT_EQ(board.lockup_reason(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ReceiveWithATimeout,
    ::testing::Values(
        Timeout{"CountingDownPolls", R"(
    ldr r2, =100000
1:  ldrb r1, [r0, #5]
    tst r1, #4
    bne 2f
    subs r2, #1
    bne 1b
    movs r3, #'T'
    b 3f
2:  ldrh r3, [r0, #8]
3:  strb r3, [r0, #8]
)"},
        // SysTick on the core clock, 200,000 cycles: COUNTFLAG ends the wait.
        Timeout{"UntilSysTickWraps", R"(
    ldr r5, =0xE000E010
    ldr r3, =200000
    str r3, [r5, #4]
    movs r3, #0
    str r3, [r5, #8]
    movs r3, #5
    str r3, [r5]
1:  ldrb r1, [r0, #5]
    tst r1, #4
    bne 2f
    ldr r3, [r5]
    tst r3, #0x10000
    beq 1b
    movs r3, #0
    str r3, [r5]
    movs r3, #'T'
    b 3f
2:  ldrh r3, [r0, #8]
3:  strb r3, [r0, #8]
)"},
        // With the receiver off nothing can come: still a timeout, not a lockup.
        Timeout{"WithTheReceiverOff", R"(
    movs r3, #1
    strb r3, [r0, #1]
    ldr r2, =100000
1:  ldrb r1, [r0, #5]
    tst r1, #4
    bne 2f
    subs r2, #1
    bne 1b
2:  movs r3, #3
    strb r3, [r0, #1]
    movs r3, #'T'
    strb r3, [r0, #8]
)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The same from a pipe that ends: the routine gives up and the monitor
// prompts again before the board ends with the input.
TEST_F(InputWaits, FromAPipeAReceiveWithATimeoutGivesUpBeforeTheBoardEnds) {
    const std::string elf = routine_elf(R"(
    ldr r2, =100000
1:  ldrb r1, [r0, #5]
    tst r1, #4
    bne 2f
    subs r2, #1
    bne 1b
    movs r3, #'T'
    strb r3, [r0, #8]
2:
)");
    const testing_support::ProgramRun run =
        testing_support::run_program({"--load", elf, testing_support::firmware_path()}, "g 1fff8001\r");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("g 1fff8001\r\nTmonitor> "), std::string::npos) << run.out;
}

// A loop that reads a timer beside the status is not the same poll again,
// even where it ignores what it reads: board time moves on, and the byte
// that comes later ends it.
TEST_F(InputWaits, APollThatAlsoReadsSysTickRunsOnUntilTheByteComes) {
    place(R"(
    ldr r5, =0xE000E010
    ldr r3, =0xFFFFFF
    str r3, [r5, #4]
    movs r3, #5
    str r3, [r5]
1:  ldr r3, [r5, #8]
    ldrb r1, [r0, #5]
    tst r1, #4
    beq 1b
    movs r3, #0
    str r3, [r5]
    ldrh r3, [r0, #8]
    strb r3, [r4]
)");
    board.type("g 1fff8001\r");
    EXPECT_EQ(board.run(2'000'000), vboard::Board::Stop::LIMIT) << board.lockup_reason();
    EXPECT_EQ(board.take_output(), "g 1fff8001\r\n");
    EXPECT_EQ(type("x"), "monitor> ");
    EXPECT_EQ(result(1), (std::vector<uint8_t>{'x'}));
}

// A wait inside a block that did something before its status read: a
// poll routine called once a try, whose block pushes and counts the try
// before it reads. The board stops there while the line's far end takes
// nothing, and goes on at the read itself once it takes everything: each
// try is counted once, and the stack is as it was.
TEST_F(InputWaits, AStopAtAReadGoesOnAtTheReadNotAtTheStartOfItsBlock) {
    std::string taken;
    bool room = false;
    board.on_output_partial([&](std::string_view bytes) {
        if (!room) return size_t{0};
        taken.append(bytes);
        return bytes.size();
    });
    // More than the line's far end is offered at once, so that the
    // transmitter is held once.
    constexpr uint32_t BYTES = 65552;
    place(R"(
    mov r6, sp
    movs r5, #0
    ldr r7, =)" + std::to_string(BYTES) + R"(
    movs r3, #'a'
2:  bl 3f
    cmp r2, #0
    beq 2b
    strb r3, [r0, #8]
    subs r7, #1
    bne 2b
    str r5, [r4]
    mov r7, sp
    subs r6, r6, r7
    str r6, [r4, #4]
    b 4f
3:  push {r4, lr}
    adds r5, #1
    ldrb r1, [r0, #5]
    ands r2, r1, #2
    pop {r4, pc}
4:
)");
    board.type("g 1fff8001\r");
    ASSERT_EQ(board.run(), vboard::Board::Stop::OUTPUT_WAIT) << board.lockup_reason();
    room = true;
    board.line().flush();
    EXPECT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT) << board.lockup_reason();
    board.line().flush();
    const std::string expected = "g 1fff8001\r\n" + std::string(BYTES, 'a') + "monitor> ";
    EXPECT_TRUE(taken == expected) << taken.size() << " bytes of " << expected.size();
    // One try for each byte, and one more for the byte the far end held.
    EXPECT_EQ(vboard::read32(board, RESULT), BYTES + 1);
    EXPECT_EQ(vboard::read32(board, RESULT + 4), 0u) << "the stack moved";
    board.on_output(nullptr);
}

}  // namespace
