// The debugger beside a terminal program: a raw client on the board's
// pseudo-terminal and Debian's gdb-multiarch on the debug port at the same
// time, each seeing what it would on a real board with a probe and a
// serial cable; a debugger that comes before any client; and the board on
// the user's own terminal with a debugger beside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "board_fixture.h"
#include "board_on_pty.h"
#include "console_dumps.h"
#include "gdb_batch.h"
#include "program_on_terminal.h"
#include "pty_peers.h"
#include "received_text.h"
#include "firmware_places.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr int GDB_LIMIT_MS = 20000;
// The monitor routine behind the port commands, as GDB names it.
const std::string PORT_COMMAND = "'(anonymous namespace)::port_command'";

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// In batch mode GDB keeps "Continuing." to itself: an echo before each
// continue tells the test that GDB is about to let the core run.
const std::string GOING_ON = "echo going on\\n";

// Waits until GDB has printed text the nth time.
bool printed(RunningProgram &gdb, const std::string &text, size_t nth) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GDB_LIMIT_MS);
    while (count_of(gdb.out, text) < nth && std::chrono::steady_clock::now() < deadline) {
        gdb.wait_for_output("\x01 never", 10);
    }
    return count_of(gdb.out, text) >= nth;
}

// The debug port's number, as the board names it before the terminal.
std::string debug_port(BoardOnPty &board) {
    std::smatch port;
    const std::string &messages = board.messages();
    EXPECT_TRUE(std::regex_search(messages, port, std::regex("debug port on 127\\.0\\.0\\.1:([0-9]+)")))
        << messages;
    return port.empty() ? "" : port[1].str();
}

// What GDB printed, once it has ended with success.
std::string finish(RunningProgram &gdb) {
    EXPECT_EQ(gdb.wait(GDB_LIMIT_MS), 0) << gdb.out << gdb.err;
    return gdb.out + gdb.err;
}

class GdbBesidePty : public ::testing::Test {
protected:
    // The core waits for the client, so the boot prompt is there for it.
    GdbBesidePty() : board_({"--wait-client", "--gdb", "0"}) {}

    void SetUp() override {
        port_ = debug_port(board_);
        client_ = board_.open_client();
        ASSERT_EQ(expect("monitor> "), "monitor> ");
    }
    void TearDown() override {
        ::close(client_);
        EXPECT_EQ(board_.stop(SIGTERM), 143) << board_.messages();
    }

    std::unique_ptr<RunningProgram> start_gdb(const std::vector<std::string> &commands) {
        return start_gdb_batch(port_, commands);
    }
    void type(const std::string &keys) {
        ASSERT_EQ(::write(client_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The client's bytes since the last call, up to and including text.
    std::string expect(const std::string &text) { return take_through(client_, text, seen_); }

    BoardOnPty board_;
    std::string port_;
    int client_ = -1;
    std::string seen_;
};

// The client reads at its own pace, so the dump cannot run ahead of it by
// more than the terminal's buffer: each interrupt lands in the middle.
TEST_F(GdbBesidePty, ADumpReachesTheClientWholeThroughInterruptsThatReadTheCore) {
    const std::string command = "dw 0 3ffff\r";
    const std::string expected = pipe_answer(command);
    ASSERT_EQ(expected.size(), 1'081'365u);
    auto gdb = start_gdb(
        {GOING_ON, "continue", "info registers pc", "x/2wx 0", GOING_ON, "continue", "info registers pc", "detach"});
    ASSERT_TRUE(printed(*gdb, "going on", 1)) << gdb->out << gdb->err;
    type(command);
    std::string got = read_bytes(client_, 200'000);
    gdb->interrupt();  // Ctrl-C: GDB sends the interrupt byte on
    ASSERT_TRUE(printed(*gdb, "going on", 2)) << gdb->out << gdb->err;
    // More than the terminal and the line hold: the core runs again.
    got += read_bytes(client_, 200'000);
    gdb->interrupt();
    got += read_bytes(client_, expected.size() - got.size());
    expect_same(got, expected);
    std::string out = finish(*gdb);
    EXPECT_EQ(count_of(out, "Program received signal SIGINT, Interrupt."), 2u) << out;
    // Each time stopped in the dump's output, not at a wait for input.
    std::vector<std::string> stopped_in;
    std::regex pc("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <([^>]+)>\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc); it != std::sregex_iterator(); ++it) {
        stopped_in.push_back((*it)[1]);
    }
    ASSERT_EQ(stopped_in.size(), 2u) << out;
    for (const auto &at : stopped_in) EXPECT_THAT(at, Not(HasSubstr("serial_recv_byte"))) << out;
    EXPECT_THAT(out, HasSubstr("0x0:\t0x20010000\t0x00000101\n")) << out;
    EXPECT_EQ(read_bytes(client_, 1, 200ms), "");
}

TEST_F(GdbBesidePty, AfterTheDebuggerDetachesTheFirmwareRunsOnAndAnswersTheClient) {
    std::string out = finish(*start_gdb({"info registers pc", "detach"}));
    EXPECT_TRUE(std::regex_search(out, std::regex("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <serial_recv_byte\\+"))) << out;
    EXPECT_THAT(board_.messages("debugger gone"), HasSubstr("vboard: debugger gone; the firmware runs on\n"))
        << board_.messages();
    const std::pair<std::string, std::string> exchanges[] = {
        {"ib e000ed03\r", "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> "},
        {"mw 1fff8000 1234\r", "mw 1fff8000 1234\r\nmonitor> "},
        {"dw 1fff8000 1fff8003\r",
         crlf("dw 1fff8000 1fff8003\n1fff8000: 00001234                              4...            \nmonitor> ")},
    };
    for (const auto &[typed, answer] : exchanges) {
        type(typed);
        EXPECT_EQ(expect("monitor> "), answer);
    }
}

TEST_F(GdbBesidePty, ABreakpointStopsACommandTypedOnTheClientAndContinueCompletesIt) {
    auto gdb = start_gdb({"break " + PORT_COMMAND, GOING_ON, "continue", "monitor stats", "continue",
                          "monitor stats", "detach"});
    ASSERT_TRUE(printed(*gdb, "going on", 1)) << gdb->out << gdb->err;
    type("ib e000ed03\r");
    // The whole answer comes only once GDB has let the core go on, and the
    // firmware is back at its prompt while GDB still waits.
    EXPECT_EQ(expect("monitor> "), "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ");
    gdb->interrupt();
    std::string out = finish(*gdb);
    EXPECT_THAT(out, HasSubstr("\nBreakpoint 1, 0x")) << out;
    EXPECT_THAT(out, HasSubstr(" in (anonymous namespace)::port_command(")) << out;
    // At the stop the board had sent the prompt and the echo, no more; at
    // the end all the client read.
    EXPECT_THAT(out, HasSubstr("console bytes received: 12, sent: 22\n")) << out;
    EXPECT_THAT(out, HasSubstr("console bytes received: 12, sent: 52\n")) << out;
    EXPECT_THAT(out, HasSubstr("Program received signal SIGINT, Interrupt.")) << out;
}

// A breakpoint the firmware never reaches leaves it as it was: each command
// typed after the firmware waited for it is answered whole.
TEST_F(GdbBesidePty, ABreakpointNeverReachedLeavesEachTypedCommandItsWholeAnswer) {
    auto gdb = start_gdb({"break *0x1fff0f00", GOING_ON, "continue", "info registers pc", "detach"});
    ASSERT_TRUE(printed(*gdb, "going on", 1)) << gdb->out << gdb->err;
    const std::pair<std::string, std::string> exchanges[] = {
        {"mw 1fff8000 1234\r", "mw 1fff8000 1234\r\nmonitor> "},
        {"dw 1fff8000 1fff8003\r",
         crlf("dw 1fff8000 1fff8003\n1fff8000: 00001234                              4...            \nmonitor> ")},
        {"ib e000ed03\r", "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> "},
    };
    for (const auto &[typed, answer] : exchanges) {
        std::this_thread::sleep_for(100ms);  // the firmware waits for the line before each
        type(typed);
        EXPECT_EQ(expect("monitor> "), answer);
    }
    gdb->interrupt();
    std::string out = finish(*gdb);
    EXPECT_THAT(out, Not(HasSubstr("Breakpoint 1, "))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\npc +0x[0-9a-f]+ +0x[0-9a-f]+ <serial_recv_byte\\+"))) << out;
}

// A debugger that dies while it holds the core lets it go, as a detach:
// the firmware runs on and the dump comes whole.
TEST_F(GdbBesidePty, ADebuggerThatVanishesWhileHoldingTheCoreLeavesTheDumpWhole) {
    const std::string command = "dw 0 3ffff\r";
    const std::string expected = pipe_answer(command);
    auto gdb = start_gdb({GOING_ON, "continue", "echo halted\\n", "shell sleep 10"});
    ASSERT_TRUE(printed(*gdb, "going on", 1)) << gdb->out << gdb->err;
    type(command);
    std::string got = read_bytes(client_, 200'000);
    gdb->interrupt();
    ASSERT_TRUE(printed(*gdb, "halted", 1)) << gdb->out << gdb->err;
    gdb->kill();
    got += read_bytes(client_, expected.size() - got.size());
    expect_same(got, expected);
    EXPECT_THAT(board_.messages("gone"), HasSubstr("vboard: debugger gone; the firmware runs on\n"))
        << board_.messages();
}

// A debugger often comes before any terminal program does: it is answered
// at once, though nobody reads the console.
TEST(GdbBeforeAnyPtyClient, StepsAtOnceWhileTheConsoleHasNobodyAndTheNextClientIsAnswered) {
    BoardOnPty board({"--gdb", "0", "--gdb-wait"});
    // Each step is several exchanges: as slow as a pause for a client
    // each, a hundred would take minutes.
    std::string out = finish(*start_gdb_batch(debug_port(board), {"break monitor_main", "continue", "stepi 100",
                                                                   "monitor stats", "detach"}));
    const std::string hit = "Breakpoint 1, " + hex8(gdb_breakpoint_address("monitor_main")) + " in monitor_main ()";
    EXPECT_THAT(out, HasSubstr(hit)) << out;
    EXPECT_THAT(out, HasSubstr("instructions executed: 131779\n")) << out;
    // The prompt went out to nobody, unless its end came after the client.
    const std::string answer = "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ";
    std::string got = talk(board.path(), "ib e000ed03\r", answer);
    ASSERT_GE(got.size(), answer.size()) << got;
    EXPECT_EQ(got.substr(got.size() - answer.size()), answer);
    EXPECT_TRUE(std::string("monitor> ").ends_with(got.substr(0, got.size() - answer.size()))) << got;
    EXPECT_EQ(board.stop(SIGTERM), 143) << board.messages();
}

// Held until a client comes, the core is the debugger's to look at
// meanwhile, and runs for it once the client is there to see the prompt.
TEST(GdbBeforeAnyPtyClient, WithTheCoreHeldForTheClientTheDebuggerIsAnsweredAndWaitsForIt) {
    BoardOnPty board({"--wait-client", "--gdb", "0"});
    auto gdb = start_gdb_batch(debug_port(board), {"info registers pc", "break monitor_main", GOING_ON, "continue",
                                                   "info registers pc", "detach"});
    ASSERT_TRUE(printed(*gdb, "going on", 1)) << gdb->out << gdb->err;
    EXPECT_THAT(gdb->out, HasSubstr("pc             0x100               0x100 <reset_entry>\n")) << gdb->out;
    PtyClient client(board.path());
    std::string out = finish(*gdb);
    EXPECT_THAT(out, HasSubstr("Breakpoint 1, " + hex8(gdb_breakpoint_address("monitor_main")) + " in monitor_main ()"))
        << out;
    EXPECT_EQ(client.expect("monitor> "), "monitor> ");
    EXPECT_EQ(board.stop(SIGTERM), 143) << board.messages();
}

// The board on the user's own terminal: the console and the board's
// notices share it with the debugger beside.
class GdbBesideATerminalConsole : public ProgramOnTerminal {};

TEST_F(GdbBesideATerminalConsole, ABreakpointStopsATypedCommandAndTheQuitKeyEndsTheBoard) {
    launch_board({"--gdb", "0"});
    std::smatch port;
    std::string banner = expect("monitor> ");
    ASSERT_TRUE(std::regex_search(banner, port, std::regex("vboard: debug port on 127\\.0\\.0\\.1:([0-9]+)")))
        << banner;
    auto gdb = start_gdb_batch(port[1], {"break " + PORT_COMMAND, GOING_ON, "continue", "monitor stats", "continue",
                                         "detach"});
    ASSERT_TRUE(printed(*gdb, "going on", 1)) << gdb->out << gdb->err;
    // Each notice of the debugger starts a line of its own, after the prompt.
    EXPECT_EQ(expect("attached\r\n"), "\r\nvboard: debugger attached\r\n");
    type("ib e000ed03\r");
    EXPECT_EQ(expect("monitor> "), "ib e000ed03\r\nPort e000ed03 -> 41\r\nmonitor> ");
    gdb->interrupt();
    std::string out = finish(*gdb);
    EXPECT_THAT(out, HasSubstr(" in (anonymous namespace)::port_command(")) << out;
    EXPECT_THAT(out, HasSubstr("console bytes received: 12, sent: 22\n")) << out;
    EXPECT_EQ(expect("runs on\r\n"), "\r\nvboard: debugger gone; the firmware runs on\r\n");
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(rest(), "");  // the shell's prompt has a line of its own already
}

}  // namespace
