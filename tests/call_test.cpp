// call() as a test uses it: it returns the function's result, or throws
// when the function does not come back, and either way leaves the board as
// it found it.
#include <unistd.h>

#include "assemble.h"
#include "board_call.h"
#include "board_fixture.h"
#include "program_run.h"
#include "temporary_directory.h"

namespace {

using testing_support::MonitorTest;

TEST(CallImage, WithNothingInFlashRunsAFunctionInRam) {
    testing_support::TemporaryDirectory dir;
    std::string elf = testing_support::assemble(dir, "ram", R"(
    .syntax unified
    .thumb
    .text
    .global answer
    .thumb_func
answer:
    movs r0, #42
    bx lr
)",
                                                {.text = 0x1fff8000, .entry = "answer"});
    vboard::Board board(vboard::Image::load(elf));
    EXPECT_EQ(vboard::call(board, "answer", {}), 42u);
}

using Call = MonitorTest;

TEST_F(Call, WaitingForInputThatIsNotThereThrows) {
    // in a child with an alarm, so that a call that hangs fails the test
    EXPECT_EXIT(
        {
            ::alarm(10);
            try {
                vboard::call(board, "getc", {});
            } catch (const std::runtime_error &error) {
                ::_exit(std::string(error.what()).find("input") != std::string::npos ? 0 : 2);
            }
            ::_exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Call, ThatFailsLeavesTheBoardAsItWas) {
    const uint32_t pc = board.pc();
    // a store to an address with nothing behind it
    EXPECT_THROW(vboard::call(board, "memset", {0x30000000, 0, 4}), std::runtime_error);
    EXPECT_EQ(board.pc(), pc);
    EXPECT_EQ(board.lockup_reason(), "");
    EXPECT_EQ(command("ib e000ed03"), "Port e000ed03 -> 41\r\nmonitor> ");
}

}  // namespace
