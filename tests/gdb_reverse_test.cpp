// Reverse execution across a lockup and the reset after it, as a user at
// gdb-multiarch meets it: the steps back and the search for the last hit
// land in the run after the reset, and leaving the debugger leaves the
// board at the present, answering the console.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "build_files.h"
#include "gdb_batch.h"
#include "running_program.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::RunningProgram;

constexpr int LIMIT_MS = 20000;

std::unique_ptr<RunningProgram> start_board(const std::string &console_input, std::string &port) {
    auto board = std::make_unique<RunningProgram>(std::vector<std::string>{
        VBOARD_PROGRAM, "--gdb", "0", "--gdb-wait", testing_support::firmware_path()});
    board->write(console_input);
    EXPECT_TRUE(board->wait_for_error_text("core held at reset", LIMIT_MS)) << board->err;
    std::smatch found;
    EXPECT_TRUE(std::regex_search(board->err, found, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    port = found[1];
    return board;
}

// An endless loop placed and called from the prompt: a lockup, then the
// debugger's reset, a line typed after it, and the steps back.
TEST(GdbReverse, AcrossALockupAndItsResetTheStepsBackLandInTheRunAfterTheReset) {
    std::string port;
    auto board = start_board("mw 1fff0100 e7fe\rg 1fff0101\rdb 0 3\r", port);
    const std::string recv = "serial_recv_byte";
    auto gdb = testing_support::start_gdb_batch(
        port, {"continue", "monitor reset halt", "break " + recv, "continue", "continue", "monitor stats", "stepi 4",
               "info registers pc", "stepi", "reverse-stepi", "info registers pc", "reverse-continue",
               "info registers pc", "monitor stats", "detach"},
        "", "remote");
    ASSERT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->out << gdb->err;
    const std::string out = gdb->out + gdb->err;
    EXPECT_THAT(out, HasSubstr("lockup: endless loop at pc 0x1fff0100")) << out;
    // Both looks at the pc after four steps agree, and none is the old lockup's.
    std::regex pc_line("\npc +(0x[0-9a-f]+)");
    std::vector<std::string> pcs;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc_line); it != std::sregex_iterator(); ++it) {
        pcs.push_back((*it)[1]);
    }
    ASSERT_EQ(pcs.size(), 3u) << out;
    EXPECT_EQ(pcs[1], pcs[0]) << out;
    EXPECT_NE(pcs[0], "0x1fff0100") << out;
    // Back to the breakpoint's hit after the reset, not one before the lockup.
    EXPECT_THAT(out, HasSubstr("<" + recv)) << out;
    std::smatch placed;
    ASSERT_TRUE(std::regex_search(out, placed, std::regex("Breakpoint 1 at (0x[0-9a-f]+)"))) << out;
    EXPECT_EQ(pcs[2], placed[1].str()) << out;
    EXPECT_THAT(out, Not(HasSubstr("No more reverse-execution history"))) << out;
    // At the very hit that the second continue after the reset stopped at.
    std::regex count_line("instructions executed: ([0-9]+)");
    std::vector<std::string> counts;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), count_line); it != std::sregex_iterator(); ++it) {
        counts.push_back((*it)[1]);
    }
    ASSERT_EQ(counts.size(), 2u) << out;
    EXPECT_EQ(counts[1], counts[0]) << out;

    // Detached at the present: the prompt after the reset takes a line.
    board->write("db 1fff0100 1fff0101\r");
    // (The line typed at the start is answered first.)
    board->close_input();
    ASSERT_EQ(board->wait(LIMIT_MS), 0) << board->err;
    EXPECT_THAT(board->out, HasSubstr("1fff0100: fe e7")) << board->out;
}

}  // namespace
