// The board under Debian's gdb-multiarch in batch mode, as a user debugs
// the firmware: the board program with its debug port and a console on a
// pipe, GDB on the port, and what GDB prints and the console shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "board_fixture.h"
#include "build_files.h"
#include "debug_target.h"
#include "firmware_places.h"
#include "gdb_batch.h"
#include "running_program.h"
#include "temporary_directory.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::firmware_load_size;
using testing_support::gdb_breakpoint_address;
using testing_support::hex8;
using testing_support::hex_short;

namespace {

using testing_support::RunningProgram;

constexpr int LIMIT_MS = 20000;

class GdbSession : public ::testing::Test {
protected:
    // Starts the board, its core held at reset, with console input waiting.
    void start_board(const std::string &console_input = "", std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {VBOARD_PROGRAM, "--gdb", "0", "--gdb-wait"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(testing_support::firmware_path());
        board_ = std::make_unique<RunningProgram>(argv);
        board_->write(console_input);
        ASSERT_TRUE(board_->wait_for_error_text("core held at reset", LIMIT_MS)) << board_->err;
        std::smatch port;
        ASSERT_TRUE(std::regex_search(board_->err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
        port_ = port[1];
    }

    // GDB in batch mode on the image, connected to the board, running the
    // commands; gdb() waits for it and returns what it printed.
    std::unique_ptr<RunningProgram> start_gdb(const std::vector<std::string> &commands, const std::string &image = "",
                                            const std::string &target = "remote") {
        return testing_support::start_gdb_batch(port_, commands, image, target);
    }
    static std::string finish(RunningProgram &client) {
        int status = client.wait(LIMIT_MS);
        EXPECT_EQ(status, 0) << client.out << client.err;
        return client.out + client.err;
    }
    std::string gdb(const std::vector<std::string> &commands, const std::string &image = "",
                    const std::string &target = "remote") {
        return finish(*start_gdb(commands, image, target));
    }
    // Waits until the console has shown text.
    void wait_for_console(const std::string &text) {
        ASSERT_TRUE(board_->wait_for_output(text, LIMIT_MS)) << board_->out;
    }

    std::unique_ptr<RunningProgram> board_;
    std::string port_;
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The number after "instructions executed: " in GDB's output, nth time.
std::vector<uint64_t> instruction_counts(const std::string &output) {
    std::vector<uint64_t> counts;
    std::regex pattern("instructions executed: ([0-9]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoull((*it)[1]));
    }
    return counts;
}

TEST_F(GdbSession, HeldAtResetWithThePcAtTheResetHandlerAndTheVectorTableInMemory) {
    start_board();
    std::string out = gdb({"info registers pc sp xpsr", "x/wx 0x30000000", "x/2wx 0"});
    EXPECT_THAT(out, HasSubstr("pc             0x100               0x100 <reset_entry>")) << out;
    // The T bit is set out of reset, as on the chip.
    EXPECT_THAT(out, HasSubstr("xpsr           0x1000000           16777216")) << out;
    EXPECT_THAT(out, HasSubstr("sp             0x20010000          0x20010000")) << out;
    EXPECT_THAT(out, HasSubstr("0x0:\t0x20010000\t0x00000101")) << out;
    EXPECT_THAT(out, HasSubstr("Cannot access memory at address 0x30000000")) << out;
    // Nothing ran: no prompt on the console.
    EXPECT_EQ(board_->out, "");
}

TEST_F(GdbSession, BreakAtMonitorMainContinueAndBacktrace) {
    start_board();
    std::string out = gdb({"break monitor_main", "continue", "bt", "info registers"});
    EXPECT_THAT(out, HasSubstr("Breakpoint 1, 0x")) << out;
    EXPECT_THAT(out, HasSubstr(" in monitor_main ()\n#0  0x")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nmsp +0x2000[0-9a-f]{4} +0x2000")) ) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nprimask +0x1 +1\n"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <monitor_main\\+"))) << out;
}

// Line `number` of a firmware source file, as GDB lists it.
std::string firmware_source_line(const std::string &file, int number) {
    const std::string dir = std::string(LINK_SCRIPT).substr(0, std::string(LINK_SCRIPT).rfind('/') + 1);
    std::ifstream source(dir + file);
    std::string line;
    for (int i = 0; i < number && std::getline(source, line); ++i) {
    }
    return line;
}

// Each "NNN\tsource" line GDB printed names a line of the firmware's source
// that holds that text.
void expect_listed_lines_are_source(const std::string &out, const std::string &file, size_t at_least) {
    static const std::regex listed("\n([0-9]+)\t([^\n]*)");
    size_t seen = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), listed), end; it != end; ++it, ++seen) {
        EXPECT_EQ(firmware_source_line(file, std::stoi((*it)[1])), (*it)[2].str()) << out;
    }
    EXPECT_GE(seen, at_least) << out;
}

// The firmware's debug information in use: the breakpoint names its source
// line, the stack walks back to main, and next and finish go by lines.
TEST_F(GdbSession, SourceLinesNextFinishAndBacktraceThroughTheFirmware) {
    start_board("db 0 f\r");
    std::string out = gdb({"break putxX_peekX", "continue", "bt", "next", "next", "finish"},
                          testing_support::firmware_path());
    EXPECT_TRUE(std::regex_search(
        out, std::regex("Breakpoint 1, \\(anonymous namespace\\)::putxX_peekX \\(address=0, width=1\\) at "
                        "[^\n]*/monitor\\.cpp:[0-9]+\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n#1  0x[0-9a-f]+ in \\(anonymous namespace\\)::dump_line \\(")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n#[0-9]  monitor_main \\(\\) at [^\n]*/monitor\\.cpp:[0-9]+\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n#[0-9]  0x[0-9a-f]+ in main \\(\\) at [^\n]*/main\\.cpp:[0-9]+\n")))
        << out;
    EXPECT_THAT(out, Not(HasSubstr("no line number information"))) << out;
    // finish comes back into the caller, at a line of its own.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\n\\(anonymous namespace\\)::dump_line \\([^\n]*\\) at [^\n]*monitor\\.cpp:[0-9]+\n[0-9]+\t")))
        << out;
    // From the breakpoint on: its line, two by next and the caller's after
    // finish.
    expect_listed_lines_are_source(out.substr(out.find("Breakpoint 1,")), "monitor.cpp", 4);
}

TEST_F(GdbSession, StepiMovesTheInstructionCountByOneEachTime) {
    start_board();
    std::string out = gdb({"break monitor_main", "continue", "monitor stats", "stepi", "monitor stats", "stepi 7",
                           "monitor stats", "stepi", "stepi", "stepi", "monitor stats"});
    auto counts = instruction_counts(out);
    ASSERT_EQ(counts.size(), 4u) << out;
    EXPECT_EQ(counts[1] - counts[0], 1u);
    EXPECT_EQ(counts[2] - counts[1], 7u);
    EXPECT_EQ(counts[3] - counts[2], 3u);
}

// A loop that ran often enough for the board to guard its page against
// unseen stores; the watchpoint set afterwards, beside it, still sees the
// store that a console line makes there.
TEST_F(GdbSession, AWatchpointBesideCodeThatRanOftenStopsAtTheStore) {
    // movs r2, #0; 1: adds r2, #3; subs r0, #1; bne 1b; bx lr; nop
    start_board("mw 1fff8000 32032200\rmw 1fff8004 d1fc3801\rmw 1fff8008 bf004770\rg 1fff8001 3e8\r"
                "mw 1fff8100 1234\r");
    std::string out = gdb({"break *0x1fff8008", "continue", "info registers r2", "delete",
                           "watch *(unsigned *)0x1fff8100", "continue", "x/wx 0x1fff8100"});
    EXPECT_THAT(out, HasSubstr("r2             0xbb8")) << out;  // 1000 turns of 3
    EXPECT_THAT(out, HasSubstr("Hardware watchpoint 2: *(unsigned *)0x1fff8100\n\nOld value = 0\nNew value = 4660\n"))
        << out;
    EXPECT_THAT(out, HasSubstr("0x1fff8100:\t0x00001234")) << out;
}

TEST_F(GdbSession, AWatchpointOnARamWordStopsAtTheStoreThatAConsoleLineMakes) {
    start_board("mw 1fff8000 1234\r");
    std::string out = gdb({"watch *(unsigned *)0x1fff8000", "continue", "x/i $pc", "x/wx 0x1fff8000"});
    EXPECT_THAT(out, HasSubstr("Hardware watchpoint 1: *(unsigned *)0x1fff8000\n\nOld value = 0\nNew value = 4660\n"))
        << out;
    EXPECT_THAT(out, HasSubstr("0x1fff8000:\t0x00001234")) << out;
    // The line was taken and the store done (GDB stepped over it); the
    // monitor had not got to its next prompt when GDB left.
    board_->collect_for(100);
    EXPECT_EQ(board_->out.substr(0, 25), "monitor> mw 1fff8000 1234") << board_->out;
}

TEST_F(GdbSession, AnAccessWatchpointOnTheSerialDataRegisterStopsAtThePromptsFirstByte) {
    start_board();
    std::string out = gdb({"awatch *(unsigned char *)0x40038408", "continue", "info registers r1", "continue",
                           "info registers r1", "monitor stats"});
    // The register reads as the receive register, which is empty; the
    // stores to it are the prompt's first bytes, one stop each.
    EXPECT_THAT(out,
                ContainsRegex("Hardware access \\(read/write\\) watchpoint 1: \\*\\(unsigned char \\*\\)0x40038408\n\n"
                              "Value = 0 '\\\\000'\n0x[0-9a-f]{8} in serial_send_byte \\(\\)\nr1 +0x6d +109\n"))
        << out;
    EXPECT_THAT(out, ContainsRegex("\n0x[0-9a-f]{8} in serial_send_byte \\(\\)\nr1 +0x6f +111\n")) << out;
    EXPECT_THAT(out, HasSubstr("console bytes received: 0, sent: 2\n")) << out;
}

// Set in the middle of a long dump, whose status reads the board had been
// serving from an image: the watchpoint stops at the next status read and
// at each one after it.
TEST_F(GdbSession, AReadWatchpointOnTheSerialStatusSetMidDumpStopsAtEveryRead) {
    start_board("db 60000000 60ffffff\r", {"--external-ram", "16777216"});
    auto client = start_gdb({"continue", "rwatch *(unsigned char *)0x40038405", "monitor stats", "continue",
                             "continue", "continue", "monitor stats", "delete", "detach"});
    wait_for_console("60001000: ");
    client->interrupt();
    std::string out = finish(*client);
    const std::regex stop("Hardware read watchpoint 1: \\*\\(unsigned char \\*\\)0x40038405\n\n"
                          "Value = 3 '\\\\003'\n0x[0-9a-f]{8} in serial_(send_byte|is_recv_enable) \\(\\)\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), stop), std::sregex_iterator()), 3) << out;
    // Three status reads, and at most as many bytes sent between them.
    std::vector<uint64_t> sent;
    const std::regex counts("sent: ([0-9]+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), counts); it != std::sregex_iterator(); ++it) {
        sent.push_back(std::stoull((*it)[1]));
    }
    ASSERT_EQ(sent.size(), 2u) << out;
    EXPECT_LE(sent[1] - sent[0], 3u) << out;
}

TEST_F(GdbSession, ReadingTheSerialRegistersChangesNothingThatTheFirmwareSees) {
    start_board("x\r");
    std::string out = gdb({"break monitor_main", "continue", "x/bx 0x40038405", "x/bx 0x40038408",
                           "x/bx 0x40038405", "delete", "detach"});
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') > 0, true);
    board_->close_input();
    EXPECT_EQ(board_->wait(LIMIT_MS), 0) << board_->err;
    // The byte read by the debugger's look was still there for the firmware.
    EXPECT_EQ(board_->out, "monitor> x\r\nerror.\r\nmonitor> ");
}

TEST_F(GdbSession, MonitorPeekAndPokeAreRealBusAccessesAndTraceGoesToTheBoardsErrors) {
    start_board("x");
    std::string out = gdb({"break serial_recv_byte", "continue", "monitor trace on", "monitor poke 1 1fff8000 5a",
                           "monitor peek 4 1fff8000", "monitor peek 1 40038408", "monitor peek 1 40038408",
                           "monitor trace off", "x/bx 0x40038408"});
    EXPECT_THAT(out, HasSubstr("0x1fff8000 <- 0x5a\n0x1fff8000: 0x0000005a\n")) << out;
    // The firmware had not taken the byte: the first real read takes it.
    EXPECT_THAT(out, HasSubstr("0x40038408: 0x78\n0x40038408: 0x78\n")) << out;
    board_->wait_for_error_text("r 1 0x40038408 0x78\n", LIMIT_MS);
    EXPECT_THAT(board_->err, HasSubstr("vboard: r 1 0x40038408 0x78\nvboard: r 1 0x40038408 0x78\n")) << board_->err;
}

// A second debugger is turned away with a reason GDB shows, and the board
// says so; the first goes on undisturbed.
TEST_F(GdbSession, ASecondDebuggerIsToldWhyItIsTurnedAway) {
    start_board();
    auto first = start_gdb({"shell sleep 2", "info registers pc"});
    ASSERT_TRUE(board_->wait_for_error_text("debugger attached", LIMIT_MS)) << board_->err;
    auto second = start_gdb({"info registers pc"});
    second->wait(LIMIT_MS);
    EXPECT_NE((second->out + second->err).find("Remote failure reply: E.another debugger is attached to this board; "
                                               "one at a time"),
              std::string::npos)
        << second->out << second->err;
    EXPECT_TRUE(board_->wait_for_error_text("a second debugger was turned away", LIMIT_MS)) << board_->err;
    EXPECT_NE(finish(*first).find("pc             0x100"), std::string::npos);
}

TEST_F(GdbSession, AnUnknownMonitorCommandIsNamedAsSuchAndNothingElse) {
    start_board();
    std::string out = gdb({"monitor bogus", "info registers pc"});
    EXPECT_THAT(out, HasSubstr("unknown monitor command; \"monitor help\" lists them\n")) << out;
    EXPECT_THAT(out, Not(HasSubstr("Protocol error"))) << out;
    EXPECT_THAT(out, HasSubstr("pc             0x100")) << out;
}

TEST_F(GdbSession, MonitorResetHaltPutsTheCoreBackAtTheResetHandler) {
    start_board();
    std::string out = gdb({"break monitor_main", "continue", "monitor reset halt", "maintenance flush register-cache",
                           "info registers pc xpsr", "continue", "info registers pc"});
    EXPECT_THAT(out, HasSubstr("reset, core at the reset vector")) << out;
    // Out of reset the T bit is set again, whatever pc the reset vector gives.
    EXPECT_THAT(out, HasSubstr("xpsr           0x1000000           16777216")) << out;
    EXPECT_THAT(out, HasSubstr("pc             0x100               0x100 <reset_entry>")) << out;
    EXPECT_EQ(std::count(board_->out.begin(), board_->out.end(), 'm'), 0) << board_->out;
}

TEST_F(GdbSession, ALockupStopsWithASignalAndTheSessionAnswersAfterwards) {
    start_board("g 1fff1000\r");
    std::string out = gdb({"continue", "info registers pc", "x/2wx 0", "monitor lockup", "monitor reset halt",
                           "maintenance flush register-cache", "info registers pc"});
    EXPECT_THAT(out, HasSubstr("lockup: usage fault: invalid state (branch to an even address) at pc 0x1fff1000"))
        << out;
    EXPECT_THAT(out, HasSubstr("Program received signal SIGILL")) << out;
    EXPECT_THAT(out, HasSubstr("0x0:\t0x20010000\t0x00000101")) << out;
    EXPECT_THAT(out, HasSubstr("pc             0x100               0x100 <reset_entry>")) << out;
}

// A coprocessor instruction is a usage fault (no coprocessor), as an
// undefined one is: SIGILL, not the trap of a core stuck without a fault.
TEST_F(GdbSession, ACoprocessorInstructionStopsWithSigill) {
    start_board("mh 1fff1000 ee00\rmh 1fff1002 0010\rg 1fff1001\r");
    std::string out = gdb({"continue"});
    EXPECT_THAT(out, HasSubstr("lockup: coprocessor instruction at pc 0x1fff1000")) << out;
    EXPECT_THAT(out, HasSubstr("Program received signal SIGILL")) << out;
}

// The signal follows the lockup's cause and fault, whatever its words.
TEST(LockupSignal, FollowsTheFaultsClass) {
    using vboard::Lockup;
    using Kind = vboard::FaultStatus::Kind;
    using vboard::gdb::Signal;
    struct Case {
        Lockup::Cause cause;
        Kind kind;
        Signal signal;
    };
    for (const Case &c : {Case{Lockup::Cause::FAULT, Kind::BUS_FETCH, Signal::SEGV},
                          Case{Lockup::Cause::FAULT, Kind::EXECUTE_NEVER, Signal::SEGV},
                          Case{Lockup::Cause::FAULT, Kind::BUS_READ, Signal::SEGV},
                          Case{Lockup::Cause::FAULT, Kind::BUS_WRITE, Signal::SEGV},
                          Case{Lockup::Cause::FAULT, Kind::UNDEFINED_INSTRUCTION, Signal::ILL},
                          Case{Lockup::Cause::FAULT, Kind::INVALID_STATE, Signal::ILL},
                          Case{Lockup::Cause::FAULT, Kind::UNALIGNED, Signal::ILL},
                          Case{Lockup::Cause::FAULT, Kind::COPROCESSOR, Signal::ILL},
                          Case{Lockup::Cause::FAULT, Kind::DIVIDE_BY_ZERO, Signal::FPE},
                          Case{Lockup::Cause::FAULT, Kind::ESCALATED, Signal::TRAP},
                          Case{Lockup::Cause::FAULT, Kind::NONE, Signal::TRAP},
                          Case{Lockup::Cause::ENDLESS_LOOP, Kind::NONE, Signal::TRAP},
                          Case{Lockup::Cause::WATCHDOG_RESETS, Kind::NONE, Signal::TRAP},
                          Case{Lockup::Cause::MODEL, Kind::NONE, Signal::TRAP}}) {
        Lockup lockup;
        lockup.cause = c.cause;
        lockup.what = "bus fault, as the words would mislead";
        lockup.fault.kind = c.kind;
        EXPECT_EQ(vboard::lockup_signal(lockup), c.signal)
            << "cause " << static_cast<int>(c.cause) << ", kind " << static_cast<int>(c.kind);
    }
}

// A load that fails, and a fetch from the peripheral area, which never
// executes: both stop with SIGSEGV, with pc at the instruction itself.
TEST_F(GdbSession, AMemoryFaultStopsWithSigsegvAtTheFaultingInstruction) {
    // The monitor's load is where the firmware's symbols put it: the pc the
    // lockup names, inside putxX_peekX, is the pc GDB shows.
    auto pc_line = [](uint32_t pc, const std::string &after) {
        return "pc             " + hex_short(pc) + std::string(20 - hex_short(pc).size(), ' ') + hex_short(pc) + after;
    };
    struct Case {
        const char *typed, *reason;
        std::function<std::string(const std::string &out)> pc;
    };
    const Case cases[] = {
        {"ib 70000000\r", "lockup: bus fault reading 0x70000000 at pc 0x",
         [&](const std::string &out) {
             std::smatch at;
             if (!std::regex_search(out, at, std::regex("at pc 0x([0-9a-f]{8}) \\(putxX_peekX\\+")))
                 return std::string("?");
             return pc_line(static_cast<uint32_t>(std::stoul(at[1], nullptr, 16)), " <");
         }},
        {"g 40000001\r", "lockup: memory management fault fetching from 0x40000000",
         [&](const std::string &) { return pc_line(0x40000000, "\n"); }},
    };
    for (const Case &fault : cases) {
        SCOPED_TRACE(fault.typed);
        start_board(fault.typed);
        std::string out = gdb({"continue", "info registers pc"});
        EXPECT_THAT(out, HasSubstr(fault.reason)) << out;
        EXPECT_THAT(out, HasSubstr("Program received signal SIGSEGV")) << out;
        EXPECT_THAT(out, HasSubstr(fault.pc(out))) << out;
        board_.reset();
    }
}

TEST_F(GdbSession, AWatchdogResetHaltsTheCoreAtTheResetVector) {
    start_board();
    // The firmware stops the watchdog at boot; the debugger loads it with a
    // short timeout (2 x 1025 counts of the 100 kHz oscillator, 20.5 ms),
    // starts it again and sets the core counting r0 down in RAM (subs r0,
    // #1; bne; bx lr), for longer than the watchdog waits.
    std::string out = gdb({"break monitor_main", "continue", "delete", "set var *(unsigned *)0x40011c00 = 0x1acce551",
                           "set var *(unsigned *)0x40011000 = 0x400", "set var *(unsigned *)0x40011c00 = 0x1acce551",
                           "set var *(unsigned *)0x40011c00 = 0xe5331aae", "set var *(unsigned char *)0x40011008 = 3",
                           "set var *(unsigned *)0x1fff1000 = 0xd1fd3801", "set var *(unsigned short *)0x1fff1004 = 0x4770",
                           "set var $r0 = 0xffffff", "set var $pc = 0x1fff1000", "continue", "info registers pc"});
    EXPECT_THAT(out, HasSubstr("reset: hardware watchdog timeout\n")) << out;
    EXPECT_THAT(out, HasSubstr("Program received signal SIGTRAP, Trace/breakpoint trap.\n0x00000100 in reset_entry ()"))
        << out;
    EXPECT_THAT(out, HasSubstr("pc             0x100               0x100 <reset_entry>")) << out;
}

TEST_F(GdbSession, CtrlCHaltsTheRunningCoreWhereItWaitsForInput) {
    start_board();
    auto client = start_gdb({"continue", "info registers pc", "monitor stats"});
    wait_for_console("monitor> ");
    client->interrupt();  // GDB sends the interrupt byte on
    std::string out = finish(*client);
    EXPECT_THAT(out, HasSubstr("Program received signal SIGINT, Interrupt.\n0x")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <serial_recv_byte\\+")))
        << out;
    EXPECT_THAT(out, HasSubstr("console bytes received: 0, sent: 9\n")) << out;
}

// In realtime, a second held at a breakpoint is a second in which board time
// stands still: when the firmware next comes back from waiting for input,
// board time takes up the wall clock's without that second.
TEST_F(GdbSession, WhileTheCoreIsHaltedRealtimeBoardTimeStandsStill) {
    start_board("", {"--realtime"});
    auto client = start_gdb({"break putc", "continue", "monitor stats", "delete", "shell sleep 1", "continue",
                             "monitor stats"});
    wait_for_console("monitor> ");
    board_->write("x");
    wait_for_console("monitor> x");
    client->interrupt();
    std::string out = finish(*client);
    std::vector<double> times;
    std::regex pattern("board time: ([0-9.]+) s");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it) {
        times.push_back(std::stod((*it)[1]));
    }
    ASSERT_EQ(times.size(), 2u) << out;
    EXPECT_LT(times[1] - times[0], 0.5) << out;
}

TEST_F(GdbSession, DetachLetsTheFirmwareRunOnAndAnotherDebuggerMayCome) {
    start_board();
    gdb({"break monitor_main", "continue", "detach"});
    wait_for_console("monitor> ");
    board_->write("x\r");
    wait_for_console("error.\r\nmonitor> ");
    std::string out = gdb({"info registers pc", "x/2wx 0"});
    EXPECT_THAT(out, HasSubstr("in serial_recv_byte ()")) << out;
    EXPECT_THAT(out, HasSubstr("0x0:\t0x20010000\t0x00000101")) << out;
    // While a debugger is attached the end of input does not end the board.
    for (int i = 0; i < LIMIT_MS / 10 && count_of(board_->err, "debugger gone") < 2; ++i) {
        board_->wait_for_error_text("\x01 never", 10);
    }
    ASSERT_EQ(count_of(board_->err, "debugger gone"), 2) << board_->err;
    board_->err.clear();
    auto client = start_gdb({"continue"});
    ASSERT_TRUE(board_->wait_for_error_text("vboard: debugger attached\n", LIMIT_MS)) << board_->err;
    board_->close_input();
    board_->collect_for(300);
    EXPECT_EQ(board_->wait(10), -1);
    client->interrupt();
    finish(*client);
    EXPECT_EQ(board_->wait(LIMIT_MS), 0) << board_->err;
}

TEST_F(GdbSession, LoadProgramsFlashWithARebuiltImageThatThenRuns) {
    // The same image with another prompt text, as a rebuild with that change makes it.
    std::string image = testing_support::file_contents(testing_support::firmware_path());
    auto at = image.find("monitor> ");
    ASSERT_NE(at, std::string::npos);
    image.replace(at, 9, "rebuilt> ");
    testing_support::TemporaryDirectory directory;
    const std::string path = directory / "rebuilt.elf";
    std::ofstream(path, std::ios::binary) << image;

    start_board();
    std::string out = gdb({"break serial_recv_byte", "continue", "load", "continue", "detach"}, path);
    EXPECT_THAT(out, HasSubstr("Loading section .text, size 0x")) << out;
    EXPECT_THAT(out, HasSubstr("Start address 0x00000100, load size " + std::to_string(firmware_load_size()))) << out;
    board_->collect_for(100);
    EXPECT_EQ(board_->out, "monitor> rebuilt> ") << out;
}

TEST_F(GdbSession, ExtendedModeRunStartsTheFirmwareAgainFromReset) {
    start_board();
    std::string out = gdb({"break serial_recv_byte", "continue", "run", "info registers pc", "monitor stats"}, "",
                          "extended-remote");
    EXPECT_EQ(std::count(board_->out.begin(), board_->out.end(), '>'), 0) << board_->out;
    board_->collect_for(100);
    EXPECT_EQ(board_->out, "monitor> monitor> ") << out;
    EXPECT_THAT(out, HasSubstr("Breakpoint 1, 0x")) << out;
}

// The registers as GDB prints them, from the line of r0 to that of control.
std::vector<std::string> register_dumps(const std::string &output) {
    std::vector<std::string> dumps;
    for (size_t at = output.find("\nr0 "); at != std::string::npos; at = output.find("\nr0 ", at + 1)) {
        dumps.push_back(output.substr(at, output.find("\ncontrol", at) - at));
    }
    return dumps;
}

TEST_F(GdbSession, ReverseStepiLandsOnThePreviousPcWithThePreviousRegisters) {
    start_board();
    std::string out = gdb({"break monitor_main", "continue", "stepi 3", "info registers", "stepi", "info registers",
                           "reverse-stepi", "info registers", "monitor stats", "reverse-stepi 3", "info registers pc"});
    auto dumps = register_dumps(out);
    ASSERT_EQ(dumps.size(), 3u) << out;
    EXPECT_EQ(dumps[2], dumps[0]);
    EXPECT_NE(dumps[1], dumps[0]);
    EXPECT_THAT(out, HasSubstr("instructions executed: 131682\n")) << out;
    const uint32_t stop = gdb_breakpoint_address("monitor_main");
    const uint32_t offset = stop - (testing_support::symbol("monitor_main") & ~1u);
    EXPECT_THAT(out, HasSubstr("pc             " + hex_short(stop) + std::string(20 - hex_short(stop).size(), ' ') +
                               hex_short(stop) + " <monitor_main+" + std::to_string(offset) + ">"))
        << out;
    EXPECT_EQ(board_->out, "");  // the prompt's first bytes are still to come
}

TEST_F(GdbSession, ReverseContinueStopsAtTheBreakpointsPassedEarlierAndThenAtTheStart) {
    start_board();
    std::string out = gdb({"break monitor_main", "continue", "break puts", "continue", "monitor stats",
                           "reverse-continue", "info registers pc", "reverse-continue", "info registers pc",
                           "continue", "monitor stats"});
    EXPECT_THAT(out, HasSubstr("instructions executed: 131682\n")) << out;
    // Back from puts to monitor_main, then to the start of the run.
    const uint32_t stop = gdb_breakpoint_address("monitor_main");
    EXPECT_THAT(out,
                HasSubstr("\nBreakpoint 1, " + hex8(stop) + " in monitor_main ()\npc             " + hex_short(stop)))
        << out;
    EXPECT_THAT(out, HasSubstr("No more reverse-execution history.\n")) << out;
    EXPECT_THAT(out, HasSubstr("pc             0x100               0x100 <reset_entry>")) << out;
    // Forwards again to the first breakpoint, as at the start.
    std::regex hit("Breakpoint 1, " + hex8(stop) + " in monitor_main");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), hit), std::sregex_iterator()), 3) << out;
    EXPECT_THAT(out, HasSubstr("instructions executed: 131679\n")) << out;
}

TEST_F(GdbSession, GoingBackPastAConsoleLineAndForwardAgainReplaysItWithoutShowingItTwice) {
    start_board("mw 1fff8000 1234\r");
    std::string out = gdb({"watch *(unsigned *)0x1fff8000", "continue", "delete", "reverse-stepi",
                           "x/wx 0x1fff8000", "reverse-stepi 200", "x/wx 0x1fff8000", "stepi 201",
                           "x/wx 0x1fff8000", "detach"});
    EXPECT_THAT(out, HasSubstr("New value = 4660\n")) << out;
    EXPECT_THAT(out, HasSubstr("0x1fff8000:\t0x00000000\n")) << out;
    EXPECT_EQ(out.rfind("0x1fff8000:\t0x00001234\n"), out.size() - out.substr(out.rfind("0x1fff8000:")).size())
        << out;
    board_->write("dw 1fff8000 1fff8003\r");
    board_->close_input();
    ASSERT_EQ(board_->wait(LIMIT_MS), 0) << board_->err;
    EXPECT_EQ(board_->out, testing_support::crlf("monitor> mw 1fff8000 1234\nmonitor> dw 1fff8000 1fff8003\n"
                                                 "1fff8000: 00001234                              4...            \nmonitor> "));
}

// The firmware answered the last line after it came: going back to the
// start and forwards again, the replay runs through that answer too, and
// the console shows it once.
TEST_F(GdbSession, GoingBackAfterTheLastLinesAnswerAndForwardAgainShowsTheAnswerOnce) {
    start_board();
    auto client = start_gdb({"echo going on\\n", "continue", "info registers", "reverse-continue",
                             "echo back at the start\\n", "continue", "info registers", "x/2wx 0x1fff8000",
                             "detach"});
    ASSERT_TRUE(client->wait_for_output("going on", LIMIT_MS)) << client->out << client->err;
    wait_for_console("monitor> ");
    const std::string lines[] = {"mw 1fff8000 1234\r", "mw 1fff8004 5678\r"};
    std::string shown = "monitor> ";
    for (const std::string &line : lines) {
        board_->collect_for(100);  // the firmware waits for the line
        board_->write(line);
        shown += line + "\nmonitor> ";
        wait_for_console(shown);
    }
    board_->collect_for(100);
    client->interrupt();
    ASSERT_TRUE(client->wait_for_output("back at the start", LIMIT_MS)) << client->out << client->err;
    client->collect_for(300);  // forwards through the run, then waiting for input again
    client->interrupt();
    const std::string out = finish(*client);
    EXPECT_THAT(out, HasSubstr("No more reverse-execution history.\n")) << out;
    const auto dumps = register_dumps(out);
    ASSERT_EQ(dumps.size(), 2u) << out;
    EXPECT_EQ(dumps[1], dumps[0]) << out;
    EXPECT_THAT(out, HasSubstr("0x1fff8000:\t0x00001234\t0x00005678\n")) << out;
    board_->collect_for(100);
    EXPECT_EQ(board_->out, shown) << "nothing shown twice";
}

}  // namespace

namespace {

// GDB's load into a sector above the monitor: the memory map names the
// chip's sectors, and the erase and the programming go by the flash's rules
// and take the board's time.
TEST_F(GdbSession, LoadProgramsAHighSectorByTheChipsSectors) {
    const vboard::Image program = vboard::Image::load(FLASH_ROUTINES_IN_FLASH_ELF);
    const auto &code = program.segments().front();
    ASSERT_EQ(code.address, 0x80000u);
    start_board();
    std::string out = gdb({"info mem", "load", "x/2xw 0x80000", "x/xw 0x9fffc", "monitor stats"},
                          FLASH_ROUTINES_IN_FLASH_ELF);
    EXPECT_THAT(out, HasSubstr("0x00000000 0x00008000 flash blocksize 0x4000 nocache")) << out;
    EXPECT_THAT(out, HasSubstr("0x00008000 0x00020000 flash blocksize 0x18000 nocache")) << out;
    EXPECT_THAT(out, HasSubstr("0x00020000 0x00100000 flash blocksize 0x20000 nocache")) << out;
    char words[64];
    auto word = [&](size_t at) {
        return static_cast<unsigned>(code.bytes[at] | code.bytes[at + 1] << 8 | code.bytes[at + 2] << 16 |
                                     static_cast<uint32_t>(code.bytes[at + 3]) << 24);
    };
    std::snprintf(words, sizeof words, ":\t0x%08x\t0x%08x\n", word(0), word(4));
    EXPECT_THAT(out, HasSubstr(words)) << out;
    EXPECT_THAT(out, HasSubstr(":\t0xffffffff\n")) << out;
    // Both halves of a 128 KiB sector erased, then the program's half-words.
    std::smatch time;
    ASSERT_TRUE(std::regex_search(out, time, std::regex("board time: ([0-9.]+) s"))) << out;
    EXPECT_GE(std::stod(time[1]), 2 * 0.7);
}

}  // namespace
