// The report after a lockup's one line, as the developer reads it on
// standard error: the registers as the core left them, the fault's status
// and the instruction at pc.
#include <gmock/gmock.h>

#include <regex>
#include <sstream>

#include "assemble.h"
#include "board_fixture.h"
#include "program_run.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace testing_support;

// The report's lines: standard error from the lockup's line on.
std::vector<std::string> report_lines(const std::string &err) {
    std::vector<std::string> lines;
    std::istringstream text(err.substr(std::min(err.find("vboard: lockup: "), err.size())));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// A routine that loads r0 to r12 from a table of known words, then meets an
// undefined instruction.
std::string routine_loading_every_register() {
    std::string typed;
    char line[32];
    for (unsigned n = 0; n <= 12; ++n) {
        std::snprintf(line, sizeof line, "mw %x c0de%04x\r", 0x1fff1100 + 4 * n, 0x1100 + n);
        typed += line;
    }
    typed += "mh 1fff1000\r"
             "4801\r"       // ldr r0, [pc, #4]: the table's address
             "e890\r1fff\r" // ldmia.w r0, {r0-r12}
             "de00\r"       // udf #0
             "1100\r1fff\r" // .word 0x1fff1100
             ".\r";
    return typed + "g 1fff1001\r";
}

TEST(LockupReport, ShowsTheRegistersTheRoutineLoaded) {
    ProgramRun result = run_program({"--quiet", firmware_path()}, routine_loading_every_register());
    ASSERT_EQ(result.status, 3);
    std::vector<std::string> lines = report_lines(result.err);
    ASSERT_EQ(lines.size(), 8u) << result.err;
    EXPECT_EQ(lines[0], "vboard: lockup: usage fault: undefined instruction at pc 0x1fff1006");
    EXPECT_EQ(lines[1], "vboard:   r0  0xc0de1100  r1  0xc0de1101  r2  0xc0de1102  r3  0xc0de1103");
    EXPECT_EQ(lines[2], "vboard:   r4  0xc0de1104  r5  0xc0de1105  r6  0xc0de1106  r7  0xc0de1107");
    EXPECT_EQ(lines[3], "vboard:   r8  0xc0de1108  r9  0xc0de1109  r10 0xc0de110a  r11 0xc0de110b");
    // sp in the stack at the top of SRAM; lr back into the monitor's go command
    EXPECT_TRUE(std::regex_match(
        lines[4], std::regex("vboard:   r12 0xc0de110c  sp  0x2000f[0-9a-f]{3}  lr  0x00000[0-9a-f]{2}[13579bdf]  "
                             "pc  0x1fff1006")))
        << lines[4];
    EXPECT_EQ(lines[5], "vboard:   xpsr 0x61000000");
    EXPECT_EQ(lines[6], "vboard:   fault: undefined instruction (CFSR 0x00010000)");
    EXPECT_EQ(lines[7], "vboard:   0x1fff1006: udf #0");
}

struct FaultCase {
    const char *typed;
    const char *fault;  // the fault status line, or "" for none
    const char *code;   // the instruction line, a pattern
};

class LockupFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LockupFault, IsNamedWithTheInstructionAtPc) {
    ProgramRun result = run_program({"--quiet", firmware_path()}, GetParam().typed);
    ASSERT_EQ(result.status, 3);
    std::vector<std::string> lines = report_lines(result.err);
    std::string fault = GetParam().fault;
    ASSERT_EQ(lines.size(), fault.empty() ? 7u : 8u) << result.err;
    if (!fault.empty()) {
        EXPECT_EQ(lines[6], "vboard:   fault: " + fault);
    }
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(std::string("vboard:   ") + GetParam().code)))
        << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LockupFault,
    ::testing::Values(
        // a read through the monitor's own peek, with the address it used
        FaultCase{"ib 70000000\r",
                  "precise data bus error reading 0x70000000 (CFSR 0x00008200, BFAR 0x70000000)",
                  R"(0x[0-9a-f]{8} <putxX_peekX\+0x[0-9a-f]+>: ldrb r0, \[r0\])"},
        // a dump that runs off the end of flash
        FaultCase{"db fff00 100010\r",
                  "precise data bus error reading 0x00100000 (CFSR 0x00008200, BFAR 0x00100000)",
                  R"(0x[0-9a-f]{8} <putxX_peekX\+0x[0-9a-f]+>: ldrb r0, \[r0\])"},
        FaultCase{"ow 70000000 5\r",
                  "precise data bus error writing 0x70000000 (CFSR 0x00008200, BFAR 0x70000000)",
                  R"(0x[0-9a-f]{8} <pokeX[^>]*>: str r1, \[r0\])"},
        FaultCase{"g 70000001\r", "instruction bus error fetching from 0x70000000 (CFSR 0x00000100)",
                  "0x70000000: no memory there"},
        // the peripheral area never executes: a memory management fault
        FaultCase{"g 40000001\r", "instruction access violation, execute-never area at 0x40000000 (CFSR 0x00000001)",
                  "0x40000000: .*"},
        FaultCase{"g 1fff1000\r", "invalid state, Thumb bit clear (CFSR 0x00020000)", "0x1fff1000: movs r0, r0"},
        // an exclusive load from an odd address: the core refuses it
        FaultCase{"mw 1fff1000 1f00e850\rg 1fff1001 1fff3001\r", "unaligned access (CFSR 0x01000000)",
                  R"(0x1fff1000: ldrex r1, \[r0\])"},
        // named at the SVC, not after it
        FaultCase{"mh 1fff1000 df01\rg 1fff1001\r", "SVC or breakpoint with faults masked, escalated to a lockup",
                  "0x1fff1000: svc #1"},
        // no fault at all: the core spins
        FaultCase{"mh 1fff1000 e7fe\rg 1fff1001\r", "", R"(0x1fff1000: b #0x1fff1000)"}));

// A program built with the cross toolchain and placed with --load: the
// report names the place in it by the program's own symbols, as it does
// the firmware's.
TEST(LockupReport, NamesTheCodeOfALoadedProgramByItsSymbols) {
    TemporaryDirectory dir;
    std::string elf = assemble(dir, "check",
                               "    .syntax unified\n"
                                      "    .thumb\n"
                                      "    .global check\n"
                                      "    .type check, %function\n"
                                      "check:\n"
                                      "    nop\n"
                                      "    nop\n"
                                      "    udf #0\n",
                               {.text = 0x1fff2000, .entry = "check"});
    ProgramRun result = run_program({"--quiet", "--load", elf, firmware_path()}, "g 1fff2001\r");
    ASSERT_EQ(result.status, 3);
    std::vector<std::string> lines = report_lines(result.err);
    ASSERT_EQ(lines.size(), 8u) << result.err;
    EXPECT_EQ(lines[0], "vboard: lockup: usage fault: undefined instruction at pc 0x1fff2004 (check+0x4)");
    EXPECT_EQ(lines[7], "vboard:   0x1fff2004 <check+0x4>: udf #0");
}

// A load or store that fails inside a block: the lockup names that
// instruction, with what ran before it done and nothing after it.
struct BlockFault {
    const char *name;
    const char *code;      // the routine's body; r0 holds the go command's argument
    const char *argument;
    const char *line;      // the lockup's line
};

class FaultInsideABlock : public ::testing::TestWithParam<BlockFault> {};

TEST_P(FaultInsideABlock, NamesTheInstructionThatFailed) {
    TemporaryDirectory dir;
    std::string elf = assemble(dir, "fault",
                               std::string("    .syntax unified\n    .thumb\n    .global fault\n    .thumb_func\n"
                                           "fault:\n    movs r5, #5\n") +
                                   GetParam().code + "    movs r6, #6\n    b .\n",
                               {.text = 0x1fff2000, .entry = "fault"});
    ProgramRun result = run_program({"--quiet", "--load", elf, firmware_path()},
                                    std::string("g 1fff2001 ") + GetParam().argument + "\r");
    ASSERT_EQ(result.status, 3);
    std::vector<std::string> lines = report_lines(result.err);
    ASSERT_EQ(lines.size(), 8u) << result.err;
    EXPECT_EQ(lines[0], std::string("vboard: lockup: ") + GetParam().line) << result.err;
    EXPECT_THAT(lines[2], HasSubstr("r5  0x00000005")) << "what ran before it: " << lines[2];
    EXPECT_THAT(lines[2], Not(HasSubstr("r6  0x00000006"))) << "what comes after it: " << lines[2];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInsideABlock,
    ::testing::Values(
        BlockFault{"Load", "    ldr r1, [r0]\n", "70000000", "bus fault reading 0x70000000 at pc 0x1fff2002 (fault+0x2)"},
        BlockFault{"StoreWithOffset", "    movs r1, #1\n    str r1, [r0, #8]\n", "6ffffff8",
                   "bus fault writing 0x70000000 at pc 0x1fff2004 (fault+0x4)"},
        BlockFault{"ByteWithRegisterOffset", "    movs r2, #0x10\n    ldrb r1, [r0, r2]\n", "6ffffff0",
                   "bus fault reading 0x70000000 at pc 0x1fff2004 (fault+0x4)"},
        // the first load reads SRAM's last word and moves r0 on to where
        // the second fails: both seem to read that address afterwards
        BlockFault{"SecondOfTwoPostIncrements", "    ldr r1, [r0], #4\n    ldr r2, [r0], #4\n", "2000fffc",
                   "bus fault reading 0x20010000 at pc 0x1fff2006 (fault+0x6)"},
        // the same address twice: the first faults
        BlockFault{"FirstOfTwoReadsOfOneAddress", "    ldr r1, [r0]\n    ldr r2, [r0]\n", "70000000",
                   "bus fault reading 0x70000000 at pc 0x1fff2002 (fault+0x2)"},
        BlockFault{"PushBelowTheStackPointer", "    mov sp, r0\n    push {r1, r2}\n", "70000008",
                   "bus fault writing 0x70000000 at pc 0x1fff2004 (fault+0x4)"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
