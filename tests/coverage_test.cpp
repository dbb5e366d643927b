// Coverage as a user reads it: the lcov lines of a routine's own source,
// each with how often it ran, and the firmware's lines beside them.
#include <array>
#include <map>
#include <sstream>

#include "assemble.h"
#include "board_call.h"
#include "board_fixture.h"
#include "coverage.h"
#include "program_run.h"
#include "temporary_directory.h"

namespace {

using namespace testing_support;

// The DA lines of one source file in a tracefile: line -> count.
std::map<unsigned, uint64_t> lines_of(const std::string &tracefile, const std::string &source) {
    std::map<unsigned, uint64_t> lines;
    std::istringstream in(tracefile);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SF:", 0) == 0) inside = line.substr(3) == source;
        if (!inside || line.rfind("DA:", 0) != 0) continue;
        const size_t comma = line.find(',');
        lines[std::stoul(line.substr(3, comma - 3))] = std::stoull(line.substr(comma + 1));
    }
    return lines;
}

TEST(Coverage, ALoadedRoutinesLinesWithHowOftenTheyRan) {
    TemporaryDirectory dir;
    ProgramRun run = run_program({"--semihosting", "--coverage", dir / "run.info", "--load", SEMIHOSTING_ELF,
                                  firmware_path()},
                                 "g 1fff1001\r");
    ASSERT_EQ(run.status, 7) << run.err;
    const std::string tracefile = file_contents(dir / "run.info");
    // hello ran up to its exit; the branch after it and the other routines never did.
    const std::map<unsigned, uint64_t> expected = {
        {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 0},
        {24, 0}, {25, 0}, {31, 0}, {32, 0}, {38, 0}, {39, 0}, {40, 0},
        {46, 0}, {47, 0}, {48, 0}, {49, 0}, {50, 0}, {51, 0}, {52, 0}, {53, 0},
    };
    EXPECT_EQ(lines_of(tracefile, SEMIHOSTING_SOURCE), expected) << tracefile;
    EXPECT_EQ(tracefile.rfind("TN:", 0), 0u);
    EXPECT_NE(tracefile.find("LF:22\nLH:6\nend_of_record\n"), std::string::npos) << tracefile;
}

// The firmware's own sources are there, each line that ran counted: the
// dump command's lines ran once a dump was asked for.
TEST(Coverage, TheFirmwaresLinesFromItsDebugInformation) {
    TemporaryDirectory dir;
    ProgramRun idle = run_program({"--coverage", dir / "idle.info", firmware_path()}, "");
    ProgramRun dumped = run_program({"--coverage", dir / "dump.info", firmware_path()}, "dw 0 7\r");
    ASSERT_EQ(idle.status, 0) << idle.err;
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    auto hit = [](const std::map<unsigned, uint64_t> &lines) {
        unsigned count = 0;
        for (const auto &[line, runs] : lines) count += runs != 0;
        return count;
    };
    const std::string monitor = std::string(SOURCE_DIR) + "/firmware/src/monitor.cpp";
    const auto before = lines_of(file_contents(dir / "idle.info"), monitor);
    const auto after = lines_of(file_contents(dir / "dump.info"), monitor);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.size(), after.size());  // the same lines are instrumented
    EXPECT_GT(hit(before), 0u);
    EXPECT_GT(hit(after), hit(before));
}

// A program without line tables adds no lines, with a notice for an ELF
// file built without -g; a file that cannot be written fails the run.
TEST(Coverage, WhatHasNoLinesAndWhereNothingCanBeWritten) {
    TemporaryDirectory dir;
    ProgramRun binary = run_program({"--coverage", dir / "binary.info", firmware_file("firmware.bin")}, "");
    EXPECT_EQ(binary.status, 0) << binary.err;
    EXPECT_EQ(file_contents(dir / "binary.info"), "TN:vboard\n");
    const std::string bare = assemble(dir, "bare", "    .thumb\n    .global start\nstart:\n    b start\n",
                                      {.text = 0x1fff1000, .entry = "start"});
    ProgramRun stripped = run_program({"--coverage", dir / "bare.info", "--load", bare, firmware_path()}, "");
    EXPECT_EQ(stripped.status, 0) << stripped.err;
    EXPECT_NE(stripped.err.find("coverage leaves it out: " + bare), std::string::npos) << stripped.err;
    EXPECT_NE(file_contents(dir / "bare.info").find("/firmware/src/monitor.cpp"), std::string::npos);
    ProgramRun unwritable = run_program({"--coverage", dir / "no/such/dir.info", firmware_path()}, "");
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("no/such/dir.info: cannot be written"), std::string::npos) << unwritable.err;
}

TEST(Coverage, ALoopsInstructionsRunAsOftenAsItGoesRound) {
    vboard::Board board(firmware_image());
    const vboard::Image routines = vboard::Image::load(SEMIHOSTING_ELF);
    board.load(routines);
    vboard::Coverage coverage(board);
    const uint32_t count_down = *routines.symbol("count_down");
    const std::array<uint32_t, 1> five = {5};
    EXPECT_EQ(vboard::call(board, count_down, five), 0u);
    EXPECT_EQ(coverage.runs_at(count_down & ~1u), 5u);
    EXPECT_EQ(coverage.runs_at((count_down & ~1u) + 2), 5u);
    EXPECT_EQ(coverage.runs_at((count_down & ~1u) + 4), 1u);  // bx lr, once at the end
    EXPECT_EQ(coverage.runs_at(*routines.symbol("hello") & ~1u), 0u);
}

}  // namespace
