// The vboard program as a user runs it: console bytes on standard output
// and nothing else, board messages on standard error, exit statuses, the
// trace and the statistics.
#include <fstream>
#include <regex>
#include <sstream>

#include "board_fixture.h"
#include "program_run.h"
#include "temporary_directory.h"
#include "trace_text.h"

namespace {

using testing_support::firmware_path;
using testing_support::ProgramRun;
using testing_support::run_program;

class VboardProgram : public ::testing::Test {
protected:
    testing_support::TemporaryDirectory dir_;
};

TEST_F(VboardProgram, PipedSessionPrintsConsoleBytesOnlyAndExitsAtEndOfInput) {
    ProgramRun result = run_program({firmware_path()}, "x\rq\r");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "monitor> x\r\nerror.\r\nmonitor> q\r\nmonitor> ");
    EXPECT_EQ(result.err, "vboard: console at 38400 bit/s (crystal 4000000 Hz, master clock 144000000 Hz, reload 1874)\n");
}

TEST_F(VboardProgram, EmptyInputShowsThePromptAndExits) {
    ProgramRun result = run_program({firmware_path()}, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "monitor> ");
}

TEST_F(VboardProgram, LockupIsNamedOnStandardErrorWithStatus3) {
    ProgramRun result = run_program({firmware_path()}, "g 100\rq\r");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "monitor> g 100\r\n");
    std::string last_line = result.err.substr(result.err.rfind("vboard: "));
    EXPECT_EQ(last_line,
              "vboard: lockup: usage fault: invalid state (branch to an even address) at pc 0x00000100 (reset_entry)\n");
}

TEST_F(VboardProgram, BusFaultNamesTheAddressAndTheCode) {
    ProgramRun result = run_program({firmware_path()}, "ib 70000000\r");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "monitor> ib 70000000\r\nPort 70000000 -> ");
    EXPECT_NE(result.err.find("vboard: lockup: bus fault reading 0x70000000 at pc 0x"), std::string::npos)
        << result.err;
}

TEST_F(VboardProgram, CrystalOptionChangesTheReportedRate) {
    ProgramRun result = run_program({"--crystal", "8000000", firmware_path()}, "");
    EXPECT_EQ(result.err.rfind("vboard: console at 76800 bit/s", 0), 0u) << result.err;
}

TEST_F(VboardProgram, TraceFileListsEveryRegisterAccessInOrder) {
    ProgramRun result = run_program({"--trace", dir_ / "trace", firmware_path()}, "q\r");
    ASSERT_EQ(result.status, 0);
    std::string trace = testing_support::file_contents(dir_ / "trace");
    EXPECT_EQ(trace.substr(0, 78), "w 4 0x40011c00 0x1acce551\nw 4 0x40011c00 0xe5331aae\nw 4 0x40011008 0x00000000\n");
    // the same lines as the board library records for the same session,
    // with the input handed over once the firmware waits for it
    vboard::Board board(testing_support::firmware_image());
    board.record_trace(true);
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    board.type("q\r");
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    EXPECT_EQ(board.take_output(), result.out);
    EXPECT_EQ(trace, testing_support::trace_text(board.take_trace()));
    std::istringstream lines(trace);
    // every console byte sent is one 16-bit data register write
    size_t sent = 0;
    for (std::string line; std::getline(lines, line);) sent += line.rfind("w 2 0x40038408 ", 0) == 0;
    EXPECT_EQ(sent, result.out.size());
}

TEST_F(VboardProgram, BadImageIsRefused) {
    std::ofstream(dir_ / "bogus.elf") << "not an image";
    ProgramRun result = run_program({dir_ / "bogus.elf"}, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("not an ELF file"), std::string::npos) << result.err;
}

TEST_F(VboardProgram, StatisticsArePrintedAtExitAndTheSameOnEveryRun) {
    const std::string script = "db 1fff0000\rmh 1fff0000\r1234\r.\rq\r";
    ProgramRun first = run_program({"--stats", firmware_path()}, script);
    ASSERT_EQ(first.status, 0);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(first.err, found, std::regex("vboard: instructions executed: ([0-9]+)\n")))
        << first.err;
    EXPECT_GT(std::stoull(found[1]), 10'000u);
    EXPECT_NE(first.err.find("vboard: console bytes received: " + std::to_string(script.size()) +
                             ", sent: " + std::to_string(first.out.size()) + "\n"),
              std::string::npos)
        << first.err;
    ASSERT_TRUE(std::regex_search(first.err, found, std::regex("vboard: stack high-water mark: ([0-9]+) bytes\n")));
    EXPECT_GT(std::stoul(found[1]), 0u);
    EXPECT_LT(std::stoul(found[1]), 1024u);
    EXPECT_NE(first.err.find("vboard: port F pin 3: low\n"), std::string::npos);

    ProgramRun second = run_program({"--stats", firmware_path()}, script);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, first.err);
}

}  // namespace
