// The runner that the program tests stand on: a hung program fails at the
// time limit instead of hanging the suite, and input and output of any size
// flow both ways, whether or not the program reads all it is given.
#include <gtest/gtest.h>

#include "program_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ProgramRun;
using testing_support::run_command;

TEST(ProgramRunner, HungProgramIsKilledAtTheTimeLimit) {
    ProgramRun run = run_command({"/bin/sleep", "30"}, "", {.time_limit = 300ms, .on_output = {}});
    EXPECT_EQ(run.status, ProgramRun::TIMED_OUT);
    EXPECT_EQ(run.err, "\n/bin/sleep: killed after 300 ms\n");
    EXPECT_LT(run.seconds, 5.0);
}

TEST(ProgramRunner, MegabytesFlowBothWaysAndTheStreamsStayApart) {
    std::string input(4 << 20, 'x');
    for (size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>(i);
    ProgramRun run = run_command({"/bin/sh", "-c", "cat; echo done >&2"}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == input) << run.out.size() << " bytes out of " << input.size();
    EXPECT_EQ(run.out_bytes, input.size());
    EXPECT_EQ(run.err, "done\n");
}

TEST(ProgramRunner, ProgramThatLeavesItsInputUnreadEndsNormally) {
    ProgramRun run = run_command({"/bin/sh", "-c", "echo gone"}, std::string(4 << 20, 'x'));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "gone\n");
}

TEST(ProgramRunner, SignalShowsAs128PlusItsNumber) {
    EXPECT_EQ(run_command({"/bin/sh", "-c", "kill -TERM $$"}, "").status, 128 + 15);
}

}  // namespace
