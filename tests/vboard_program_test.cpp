// The vboard program as a user runs it: console bytes on standard output
// and nothing else, board messages on standard error, exit statuses, the
// trace and the statistics.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "access_trace.h"
#include "board_fixture.h"
#include "program_run.h"
#include "temporary_directory.h"
#include "trace_text.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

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
    EXPECT_THAT(result.err, HasSubstr("\nvboard: lockup: usage fault: invalid state (branch to an even address) at pc "
                                      "0x00000100 (reset_entry)\n"))
        << result.err;
}

TEST_F(VboardProgram, BusFaultNamesTheAddressAndTheCode) {
    ProgramRun result = run_program({firmware_path()}, "ib 70000000\r");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "monitor> ib 70000000\r\nPort 70000000 -> ");
    EXPECT_THAT(result.err, HasSubstr("vboard: lockup: bus fault reading 0x70000000 at pc 0x")) << result.err;
}

TEST_F(VboardProgram, CrystalOptionChangesTheReportedRate) {
    ProgramRun result = run_program({"--crystal", "8000000", firmware_path()}, "");
    EXPECT_THAT(result.err, StartsWith("vboard: console at 76800 bit/s")) << result.err;
}

TEST_F(VboardProgram, TraceFileListsEveryRegisterAccessInOrder) {
    ProgramRun result = run_program({"--trace", dir_ / "trace", firmware_path()}, "q\r");
    ASSERT_EQ(result.status, 0);
    // Each line's first fields, as the library writes an access.
    std::string trace = std::regex_replace(testing_support::file_contents(dir_ / "trace"),
                                           std::regex("( [A-Z0-9]+\\.[A-Z0-9_]+)? pc=0x[0-9a-f]{8} n=[0-9]+\n"), "\n");
    EXPECT_EQ(trace.substr(0, 78), "w 4 0x40011c00 0x1acce551\nw 4 0x40011c00 0xe5331aae\nw 4 0x40011008 0x00000000\n");
    // the same lines as the board library records for the same session,
    // with the input handed over once the firmware waits for it
    vboard::Board board(testing_support::firmware_image());
    vboard::AccessTrace access_trace(board);
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    board.type("q\r");
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    EXPECT_EQ(board.take_output(), result.out);
    EXPECT_EQ(trace, testing_support::trace_text(access_trace.take()));
    std::istringstream lines(trace);
    // every console byte sent is one 16-bit data register write
    size_t sent = 0;
    for (std::string line; std::getline(lines, line);) sent += line.rfind("w 2 0x40038408 ", 0) == 0;
    EXPECT_EQ(sent, result.out.size());
}

// After the access itself each line names the register and the
// instruction that made the access: its address and its number, counted
// from power-on as --stats counts them.
TEST_F(VboardProgram, TraceLinesNameTheRegisterAndTheInstruction) {
    // Two status reads six instructions apart, one of them a move that its
    // IT condition skips, which counts all the same.
    const std::string routine = "mh 1fff1000\r"
                                "4904\r"  // ldr r1, [pc, #16]: the channel's base
                                "7948\r"  // ldrb r0, [r1, #5]: SSR
                                "bf00\r"  // nop
                                "4280\r"  // cmp r0, r0
                                "bf14\r"  // ite ne
                                "2001\r"  // movne r0, #1: skipped
                                "2002\r"  // moveq r0, #2
                                "7948\r"  // ldrb r0, [r1, #5]: SSR again
                                "4770\r"  // bx lr
                                "bf00\r8400\r4003\r.\r"
                                "g 1fff1001\r";
    ProgramRun result = run_program({"--stats", "--trace", dir_ / "trace", firmware_path()}, routine);
    ASSERT_EQ(result.status, 0);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.err, found, std::regex("instructions executed: ([0-9]+)")));
    const uint64_t executed = std::stoull(found[1]);

    std::istringstream lines(testing_support::file_contents(dir_ / "trace"));
    const std::regex line_form("([rw]) [124] (0x[0-9a-f]{8}) 0x[0-9a-f]+(?: ([A-Z0-9]+\\.[A-Z0-9_]+))? "
                               "pc=(0x[0-9a-f]{8}) n=([0-9]+)");
    uint64_t last = 0;
    std::vector<uint64_t> routine_reads;
    for (std::string line; std::getline(lines, line);) {
        std::smatch field;
        ASSERT_TRUE(std::regex_match(line, field, line_form)) << line;
        const uint32_t pc = std::stoul(field[4], nullptr, 16);
        const uint64_t number = std::stoull(field[5]);
        // A read that stopped the core to wait for input is made again when
        // it resumes: one instruction, two accesses.
        EXPECT_GE(number, last) << line;
        last = number;
        std::string function = testing_support::firmware_image().describe(pc);
        if (field[2] == "0x40038405") {
            EXPECT_EQ(field[3], "MFS4.SSR") << line;
            if (pc == 0x1fff1002 || pc == 0x1fff100e) {
                routine_reads.push_back(number);
            } else {
                EXPECT_THAT(function, StartsWith("serial_")) << line;
            }
        }
        if (field[2] == "0x40038408" && field[1] == "w") {
            EXPECT_EQ(field[3], "MFS4.TDR") << line;
            EXPECT_THAT(function, StartsWith("serial_send_byte")) << line;
        }
    }
    // The last read, waiting for input, has not completed.
    EXPECT_EQ(last, executed + 1);
    ASSERT_EQ(routine_reads.size(), 2u);
    EXPECT_EQ(routine_reads[1] - routine_reads[0], 6u);
    // The first access is the fourth instruction of board_setup, which the
    // second of reset_entry calls.
    char first[96];
    std::snprintf(first, sizeof first, "w 4 0x40011c00 0x1acce551 HWWDT.WDG_LCK pc=0x%08x n=6\n",
                  (testing_support::symbol("board_setup") & ~1u) + 6);
    EXPECT_THAT(testing_support::file_contents(dir_ / "trace"), StartsWith(first));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::istringstream stream(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The first four fields of a trace line: direction, width, address, value.
std::string access_of(const std::string &line) {
    size_t end = 0;
    for (int field = 0; field < 4 && end != std::string::npos; ++field) end = line.find(' ', end + 1);
    return line.substr(0, end);
}

// Collapsed, the trace is the full one with each run of identical reads
// folded into its first line and a count.
TEST_F(VboardProgram, CollapsedTraceFoldsRunsOfIdenticalReads) {
    const std::string session = "db 1fff0000 1fff003f\rq\r";
    ASSERT_EQ(run_program({"--trace", dir_ / "full", firmware_path()}, session).status, 0);
    ASSERT_EQ(run_program({"--trace", dir_ / "folded", "--trace-polls", "collapse", firmware_path()}, session).status,
              0);
    std::vector<std::string> full = lines_of(testing_support::file_contents(dir_ / "full"));
    std::vector<std::string> folded = lines_of(testing_support::file_contents(dir_ / "folded"));
    ASSERT_LT(folded.size(), full.size()) << "the input-wait polls should fold";
    size_t at = 0;
    const std::regex counted("(.*) count=([0-9]+)");
    for (const std::string &line : folded) {
        std::smatch found;
        size_t count = std::regex_match(line, found, counted) ? std::stoul(found[2]) : 1;
        std::string first = count > 1 ? std::string(found[1]) : line;
        ASSERT_LT(at, full.size());
        EXPECT_EQ(first, full[at]) << "folded line " << line;
        EXPECT_TRUE(count == 1 || first[0] == 'r') << line;  // only reads fold
        for (size_t i = 1; i < count; ++i) {
            ASSERT_LT(at + i, full.size());
            EXPECT_EQ(access_of(full[at + i]), access_of(first)) << "line " << at + i;
        }
        at += count;
        // a run ends where the access changes
        if (at < full.size() && count > 1) {
            EXPECT_NE(access_of(full[at]), access_of(first));
        }
    }
    EXPECT_EQ(at, full.size());
}

TEST_F(VboardProgram, BadImageIsRefused) {
    std::ofstream(dir_ / "bogus.elf") << "not an image";
    ProgramRun result = run_program({dir_ / "bogus.elf"}, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("not an ELF file")) << result.err;
}

TEST_F(VboardProgram, StatisticsArePrintedAtExitAndTheSameOnEveryRun) {
    const std::string script = "db 1fff0000\rmh 1fff0000\r1234\r.\rq\r";
    ProgramRun first = run_program({"--stats", firmware_path()}, script);
    ASSERT_EQ(first.status, 0);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(first.err, found, std::regex("vboard: instructions executed: ([0-9]+)\n")))
        << first.err;
    EXPECT_GT(std::stoull(found[1]), 10'000u);
    EXPECT_THAT(first.err, HasSubstr("vboard: console bytes received: " + std::to_string(script.size()) +
                                     ", delivered to the firmware: " + std::to_string(script.size()) +
                                     ", sent: " + std::to_string(first.out.size()) + "\n"))
        << first.err;
    ASSERT_TRUE(std::regex_search(first.err, found, std::regex("vboard: stack high-water mark: ([0-9]+) bytes\n")));
    EXPECT_GT(std::stoul(found[1]), 0u);
    EXPECT_LT(std::stoul(found[1]), 1024u);
    EXPECT_THAT(first.err, HasSubstr("vboard: port F pin 3: low\n"));

    ProgramRun second = run_program({"--stats", firmware_path()}, script);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.err, first.err);
}

// Typed ahead at the line's real rate while the monitor prints, most of a
// line is lost to overruns: said once as it happens, and counted.
TEST_F(VboardProgram, OverrunIsSaidOnceAndCounted) {
    ProgramRun result =
        run_program({"--realtime", "--stats", "--quiet", firmware_path()}, "db 0 7f\rabcdefghijklmnop\r");
    ASSERT_EQ(result.status, 0);
    const std::string said = "vboard: console input lost: a byte arrived while the receive register was full";
    ASSERT_THAT(result.err, StartsWith(said)) << result.err;
    EXPECT_EQ(result.err.find(said, 1), std::string::npos) << result.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.err, found,
                                  std::regex("received: ([0-9]+), delivered to the firmware: ([0-9]+), sent: ([0-9]+)\n"
                                             "vboard: console bytes lost to overrun: ([0-9]+), to a reset: 0, dropped with nobody "
                                             "listening: 0\n")))
        << result.err;
    EXPECT_EQ(std::stoul(found[1]), 25u);
    EXPECT_GT(std::stoul(found[4]), 0u);
    EXPECT_EQ(std::stoul(found[2]) + std::stoul(found[4]), 25u);
    EXPECT_EQ(std::stoul(found[3]), result.out.size());
}

}  // namespace
