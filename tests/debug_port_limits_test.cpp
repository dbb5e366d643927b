// The board with its debug port under long and hostile use: what a
// debugger does costs bounded memory, and the board stays the user's to
// stop. Each test runs the board program with its console on a pipe and a
// real peer on the port (Debian's gdb-multiarch or a raw socket client).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <regex>

#include "build_files.h"
#include "gdb_batch.h"
#include "running_program.h"

using ::testing::HasSubstr;

namespace {

using testing_support::RunningProgram;

constexpr int LIMIT_MS = 20000;
// What a board may hold resident, whatever a debugger has done to it.
constexpr long MEMORY_CEILING_KIB = 128 * 1024;

// Releases of the engine before 2.1 cannot size their translation buffer
// and keep their own default of a gigabyte; the board runs on them all the
// same.
bool engine_sizes_its_translation_buffer() {
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    return major > 2 || (major == 2 && minor >= 1);
}

class DebugPortLimits : public ::testing::Test {
protected:
    // The board with its core held at reset for the debugger, console
    // input left open.
    void start_board(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {VBOARD_PROGRAM, "--gdb", "0", "--gdb-wait"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(testing_support::firmware_path());
        board_ = std::make_unique<RunningProgram>(argv);
        ASSERT_TRUE(board_->wait_for_error_text("core held at reset", LIMIT_MS)) << board_->err;
        std::smatch port;
        ASSERT_TRUE(std::regex_search(board_->err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
        port_ = port[1];
    }
    std::string gdb(const std::vector<std::string> &commands) {
        auto client = testing_support::start_gdb_batch(port_, commands);
        EXPECT_EQ(client->wait(LIMIT_MS), 0) << client->out << client->err;
        return client->out + client->err;
    }
    // The console answers a command once the debugger has let the core go.
    void expect_console_answer() {
        board_->write("ib e000ed03\r");
        EXPECT_TRUE(board_->wait_for_output("Port e000ed03 -> 41", LIMIT_MS)) << board_->out << board_->err;
    }
    long peak_kib() {
        board_->process().sample_peak();
        return board_->process().peak_kib();
    }

    std::unique_ptr<RunningProgram> board_;
    std::string port_;
};

// Each switch from a step back to a plain run drops every translation the
// engine holds; that must not cost the engine's whole default buffer.
TEST_F(DebugPortLimits, StepsBetweenRunsKeepTheBoardsMemorySmall) {
    if (!engine_sizes_its_translation_buffer()) GTEST_SKIP() << "the engine keeps its own translation buffer";
    start_board();
    std::string out = gdb({"break monitor_main", "continue", "stepi", "next", "stepi 3", "detach"});
    EXPECT_THAT(out, HasSubstr("Breakpoint 1, ")) << out;
    expect_console_answer();
    EXPECT_LT(peak_kib(), MEMORY_CEILING_KIB);
}

}  // namespace
