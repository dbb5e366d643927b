// Reverse execution across a lockup and the reset after it, as a user at
// gdb-multiarch meets it: the steps back and the search for the last hit
// land in the run after the reset, and leaving the debugger leaves the
// board at the present, answering the console. And the steps back by source
// line, with the firmware's debug information.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <utility>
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

// What gdb printed after each command, cut at the echoed markers "@N".
std::vector<std::string> marked_sections(const std::string &out) {
    std::vector<std::string> sections;
    std::regex marker("@([0-9]+)\n");
    size_t from = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), marker); it != std::sregex_iterator(); ++it) {
        sections.push_back(out.substr(from, it->position() - from));
        from = it->position() + it->length();
    }
    return sections;
}

// "pc 0x6d4 0x6d4 <puts+12>" -> {"0x6d4", "puts"}.
std::pair<std::string, std::string> pc_and_function(const std::string &section) {
    std::smatch found;
    if (!std::regex_search(section, found, std::regex("\npc +(0x[0-9a-f]+) +0x[0-9a-f]+ <([A-Za-z_0-9]+)")))
        return {};
    return {found[1], found[2]};
}

struct Stop {
    std::string text;      // what gdb printed for the command
    std::string pc;        // as "info registers pc" shows it
    std::string function;  // the symbol it names
};

// Runs the commands at gdb with the firmware's debug information, each one
// followed by a look at the pc; then detaches and checks that the board still
// answers its prompt.
std::vector<Stop> stops_of(const std::vector<std::string> &steps) {
    std::string port;
    auto board = start_board("", port);
    std::vector<std::string> commands;
    for (size_t i = 0; i < steps.size(); ++i) {
        commands.push_back(steps[i]);
        commands.push_back("info registers pc");
        commands.push_back("echo @" + std::to_string(i) + "\\n");
    }
    commands.push_back("detach");
    auto gdb = testing_support::start_gdb_batch(port, commands, testing_support::firmware_path(), "remote");
    EXPECT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->out << gdb->err;
    EXPECT_THAT(gdb->out + gdb->err, Not(HasSubstr("No more reverse-execution history"))) << gdb->out;
    std::vector<Stop> stops;
    for (const auto &section : marked_sections(gdb->out)) {
        auto [pc, function] = pc_and_function(section);
        stops.push_back({section, pc, function});
    }
    EXPECT_EQ(stops.size(), steps.size()) << gdb->out;
    // Detached at the present: the prompt is still answered.
    board->write("db 0 3\r");
    board->close_input();
    EXPECT_EQ(board->wait(LIMIT_MS), 0) << board->err;
    EXPECT_THAT(board->out, HasSubstr("00000000: ")) << board->out;
    return stops;
}

// The prompt's puts loops over its text calling putc: forwards from the
// breakpoint, the loop's test, the call, the test again, the call, and a
// step into putc.
const std::vector<std::string> FORWARDS = {"break puts", "continue", "next", "next", "next", "step"};
const std::string LOOP_TEST = "while (*text != '\\0') {";
const std::string CALL = "putc(static_cast<unsigned char>(*text++));";

struct LineStepsBack {
    const char *name;
    const char *out_of_putc;  // reverse-step or reverse-finish
};

class GdbReverseByLine : public ::testing::TestWithParam<LineStepsBack> {};

// The source-level steps back: out of putc to the start of the line that
// called it (a reverse-step from the callee's first line, or a
// reverse-finish), then reverse-next over the loop's test. Each lands where
// the matching step forwards started, on the line gdb shows for it.
TEST_P(GdbReverseByLine, EachStepBackLandsWhereItsStepForwardsStarted) {
    std::vector<std::string> steps = FORWARDS;
    steps.insert(steps.end(), {GetParam().out_of_putc, "reverse-next"});
    const auto at = stops_of(steps);
    ASSERT_EQ(at.size(), steps.size());
    const auto same_place = [&](size_t back, size_t forwards) {
        EXPECT_EQ(at[back].pc, at[forwards].pc) << "after " << steps[back] << ":\n" << at[back].text;
        EXPECT_EQ(at[back].function, at[forwards].function) << at[back].text;
    };

    EXPECT_THAT(at[1].text, HasSubstr("Breakpoint 1, puts (")) << at[1].text;
    for (size_t i : {1, 3}) EXPECT_THAT(at[i].text, HasSubstr(LOOP_TEST)) << at[i].text;
    for (size_t i : {2, 4}) EXPECT_THAT(at[i].text, HasSubstr(CALL)) << at[i].text;
    for (size_t i : {1, 2, 3, 4}) EXPECT_EQ(at[i].function, "puts") << at[i].text;
    EXPECT_NE(at[1].pc, at[2].pc);
    EXPECT_EQ(at[2].pc, at[4].pc);
    EXPECT_THAT(at[5].text, HasSubstr("putc (ch=")) << at[5].text;
    EXPECT_EQ(at[5].function, "putc") << at[5].text;

    // Out of putc: the caller's frame, at its call's line.
    EXPECT_THAT(at[6].text, HasSubstr("puts (text=")) << at[6].text;
    EXPECT_THAT(at[6].text, HasSubstr(CALL)) << at[6].text;
    same_place(6, 4);
    EXPECT_THAT(at[7].text, HasSubstr(LOOP_TEST)) << at[7].text;
    same_place(7, 3);
}

INSTANTIATE_TEST_SUITE_P(OutOfTheCallee, GdbReverseByLine,
                         ::testing::Values(LineStepsBack{"ReverseStep", "reverse-step"},
                                           LineStepsBack{"ReverseFinish", "reverse-finish"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A reverse-next over the earlier call: gdb steps back into putc's tail,
// runs back to putc's entry (bc) and steps back once (bs) to the call, so
// it lands on the call's line. The replays behind those stops start from
// whichever snapshots the run took, and all must agree on the count of
// each instruction, or the step back from putc's entry names the loop's
// branch before the call.
TEST(GdbReverse, ReverseNextOverACallLandsOnTheCallsLine) {
    std::vector<std::string> steps = FORWARDS;
    steps.insert(steps.end(), {"reverse-finish", "reverse-next", "reverse-next"});
    const auto at = stops_of(steps);
    ASSERT_EQ(at.size(), steps.size());
    EXPECT_THAT(at[8].text, HasSubstr(CALL)) << at[8].text;
    EXPECT_EQ(at[8].pc, at[2].pc) << at[8].text;
}

// After a step back, a range step (vCont;r) whose replay reaches the
// present stops at the first instruction past the range, as live: from the
// call in puts at putc's first instruction, so gdb's step enters the same
// call (ch=111, 'o'), not the next one.
TEST(GdbReverse, StepForwardsAfterAStepBackEntersTheSameCall) {
    std::vector<std::string> steps = FORWARDS;
    steps.insert(steps.end(), {"reverse-finish", "step"});
    const auto at = stops_of(steps);
    ASSERT_EQ(at.size(), steps.size());
    EXPECT_EQ(at[7].pc, at[5].pc) << at[7].text;
    EXPECT_THAT(at[5].text, HasSubstr("putc (ch=111)")) << at[5].text;
    EXPECT_THAT(at[7].text, HasSubstr("putc (ch=111)")) << at[7].text;
}

// A script that writes a page of memory again and again at a stop, as a
// test harness's does: under a history ceiling of 1 MiB the board's history
// stays under it, the steps after the writes are still gone back over, and
// a step back past the oldest point kept stops there, as gdb shows it.
TEST(GdbReverse, WritesInALoopKeepTheHistoryUnderItsCeilingAndGoingBackStopsAtItsBeginning) {
    auto board = std::make_unique<RunningProgram>(std::vector<std::string>{
        VBOARD_PROGRAM, "--gdb", "0", "--gdb-wait", "--snapshot-memory", "1M", testing_support::firmware_path()});
    ASSERT_TRUE(board->wait_for_error_text("core held at reset", LIMIT_MS)) << board->err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(board->err, found, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    const std::string writes = "python [gdb.selected_inferior().write_memory(0x1fff1000, bytes([i % 256]) * 4096) "
                               "for i in range(400)]";
    auto gdb = testing_support::start_gdb_batch(
        found[1], {"stepi 20", writes, "stepi 3", "info registers pc", "monitor stats", "stepi", "reverse-stepi",
                   "info registers pc", "x/2xb 0x1fff1000", "reverse-continue", "monitor stats", "detach"});
    ASSERT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->out << gdb->err;
    const std::string out = gdb->out + gdb->err;
    // The ceiling is kept, and the history now begins after power-on.
    std::regex history_line("debugger history: ([0-9]+) KiB of 1024 KiB, from instruction ([0-9]+)");
    std::vector<std::pair<int, std::string>> histories;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), history_line); it != std::sregex_iterator(); ++it) {
        histories.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    }
    ASSERT_EQ(histories.size(), 2u) << out;
    EXPECT_LE(histories[0].first, 1024) << out;
    EXPECT_NE(histories[0].second, "0") << out;
    // A step back after the writes lands where the step forwards began.
    std::regex pc_line("\npc +(0x[0-9a-f]+)");
    std::vector<std::string> pcs;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc_line); it != std::sregex_iterator(); ++it) {
        pcs.push_back((*it)[1]);
    }
    ASSERT_EQ(pcs.size(), 2u) << out;
    EXPECT_EQ(pcs[1], pcs[0]) << out;
    EXPECT_THAT(out, HasSubstr("0x1fff1000:\t0x8f\t0x8f")) << out;
    // Back past the oldest point kept: stopped there, at the count the
    // history now begins from.
    EXPECT_THAT(out, HasSubstr("No more reverse-execution history.")) << out;
    std::regex count_line("instructions executed: ([0-9]+)");
    std::vector<std::string> counts;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), count_line); it != std::sregex_iterator(); ++it) {
        counts.push_back((*it)[1]);
    }
    ASSERT_EQ(counts.size(), 2u) << out;
    EXPECT_EQ(counts[1], histories[1].second) << out;
    board->close_input();
    EXPECT_EQ(board->wait(LIMIT_MS), 0) << board->err;
    EXPECT_THAT(board->err, HasSubstr("the debugger's history reached its ceiling of 1024 KiB")) << board->err;
}

}  // namespace
