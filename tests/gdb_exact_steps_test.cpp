// Steps and steps back at gdb-multiarch where the board passes time in one
// go, a core asleep in WFI, and at the start of the recorded run: each step
// is one instruction of the count, as the live run counts them, and a step
// back past the start stops there and says so once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "assemble.h"
#include "build_files.h"
#include "gdb_batch.h"
#include "running_program.h"
#include "systick_routine.h"
#include "temporary_directory.h"

namespace {

using ::testing::HasSubstr;

constexpr int LIMIT_MS = 20000 * testing_support::TIME_SCALE;

// The counts `monitor stats` printed, in order.
std::vector<uint64_t> counts_in(const std::string &out) {
    std::vector<uint64_t> counts;
    const std::regex line("instructions executed: ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoull((*it)[1]));
    }
    return counts;
}

// The values `p/x` printed, by their number.
std::map<int, uint32_t> printed_in(const std::string &out) {
    std::map<int, uint32_t> printed;
    const std::regex value("\\$([0-9]+) = (0x[0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it) {
        printed[std::stoi((*it)[1])] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
    }
    return printed;
}

std::unique_ptr<testing_support::RunningProgram> start_board(const std::vector<std::string> &options,
                                                             std::string &port) {
    std::vector<std::string> argv = {testing_support::board_program(), "--gdb", "0", "--gdb-wait"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(testing_support::firmware_path());
    auto board = std::make_unique<testing_support::RunningProgram>(argv);
    port = testing_support::debug_port_of(*board, LIMIT_MS);
    EXPECT_FALSE(port.empty()) << board->err;
    return board;
}

// SysTick's routine waiting in WFI: its handler runs about 410 instructions
// and the interrupt comes every 2,048 cycles, so 600 steps from the handler's
// entry end asleep. The steps into the sleep and back out of it go one count
// each, and the handler is entered at the count the live run enters it at,
// a SysTick period after the first entry (ARMv7-M ARM B3.3: a reload of N
// counts N + 1 cycles a wrap).
TEST(GdbExactSteps, StepsIntoASleepAndBackGoOneCountEachAndWakeWhereTheLiveRunDoes) {
    testing_support::TemporaryDirectory dir;
    std::string code = testing_support::SYSTICK_INTERRUPTS;
    const std::string loop = "1:  ldr r3, [r2]\n    cmp r3, #3\n    blo 1b\n";
    code.replace(code.find(loop), loop.size(), 
                 "sleep_at:\n    wfi\n    ldr r3, [r2]\n    cmp r3, #3\n    blo sleep_at\n");
    const std::string routine = testing_support::assemble(
        dir, "sleeps",
        "    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n" + code +
            "    .global handler\n    .global sleep_at\n",
        {0x1FFF0100, "start"});
    std::string port;
    auto board = start_board({"--load", routine}, port);
    board->write("g 1fff0101\r");
    const char *const stats = "monitor stats";
    auto gdb = testing_support::start_gdb_batch(
        port,
        {"break *handler", "continue", stats, "delete", "stepi 600", stats, "p/x $pc", "break *handler", "continue",
         stats, "reverse-stepi", stats, "p/x $pc", "reverse-stepi 100", stats, "p/x $pc", "stepi 101", stats,
         "p/x $pc", "p/x *(unsigned *)($sp + 24)", "p/x (unsigned) &sleep_at", "p/x (unsigned) &handler", "detach"},
        routine);
    ASSERT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->out << gdb->err;
    const std::string out = gdb->out + gdb->err;
    const std::vector<uint64_t> counts = counts_in(out);
    const std::map<int, uint32_t> printed = printed_in(out);
    ASSERT_EQ(counts.size(), 6u) << out;
    ASSERT_EQ(printed.size(), 7u) << out;
    const uint32_t sleep_at = printed.at(6), handler = printed.at(7) & ~1u;
    const uint64_t first = counts[0], second = counts[2];
    EXPECT_EQ(counts[1], first + 600) << out;
    EXPECT_EQ(printed.at(1), sleep_at) << "asleep in the WFI";
    EXPECT_EQ(second, first + 2048) << out;
    EXPECT_EQ(counts[3], second - 1) << out;
    EXPECT_EQ(printed.at(2), sleep_at);
    EXPECT_EQ(counts[4], second - 101) << out;
    EXPECT_EQ(printed.at(3), sleep_at);
    EXPECT_EQ(counts[5], second) << out;
    EXPECT_EQ(printed.at(4), handler);
    EXPECT_EQ(printed.at(5), sleep_at + 2) << "the frame returns past the WFI";
    // The third interrupt ends the routine, and the prompt comes back.
    board->close_input();
    EXPECT_EQ(board->wait(LIMIT_MS), 0) << board->err;
}

// From three instructions after power-on, six steps back: the fourth finds
// the start, which GDB says once, and the board stays there; a step
// forwards goes on from it.
TEST(GdbExactSteps, StepsBackPastTheStartStopThereAndSaySoOnce) {
    std::string port;
    auto board = start_board({}, port);
    auto gdb = testing_support::start_gdb_batch(
        port, {"stepi 3", "reverse-stepi 6", "monitor stats", "info registers pc", "stepi", "monitor stats", "detach"});
    ASSERT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->out << gdb->err;
    const std::string out = gdb->out + gdb->err;
    const std::regex said("No more reverse-execution history\\.");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), said), std::sregex_iterator()), 1) << out;
    EXPECT_THAT(out, HasSubstr("pc             0x100               0x100 <reset_entry>")) << out;
    EXPECT_EQ(counts_in(out), (std::vector<uint64_t>{0, 1})) << out;
    board->close_input();
    EXPECT_EQ(board->wait(LIMIT_MS), 0) << board->err;
}

}  // namespace
