// The board with its debug port under long and hostile use: what a
// debugger does costs bounded memory, and the board stays the user's to
// stop. Each test runs the board program with its console on a pipe and a
// real peer on the port (Debian's gdb-multiarch or a raw socket client).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <unicorn/unicorn.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "build_files.h"
#include "gdb_batch.h"
#include "gdb_client.h"
#include "packet.h"
#include "running_program.h"

using ::testing::HasSubstr;

namespace {

using testing_support::RawGdbClient;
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
    void start_board(std::vector<std::string> options = {"--gdb-wait"}) {
        std::vector<std::string> argv = {VBOARD_PROGRAM, "--gdb", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(testing_support::firmware_path());
        board_ = std::make_unique<RunningProgram>(argv);
        ASSERT_TRUE(board_->wait_for_error_text("debug port on", LIMIT_MS)) << board_->err;
        ASSERT_TRUE(board_->wait_for_error_text("\n", LIMIT_MS)) << board_->err;
        std::smatch port;
        ASSERT_TRUE(std::regex_search(board_->err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
        port_ = port[1];
    }
    std::unique_ptr<RawGdbClient> connect() {
        auto client = std::make_unique<RawGdbClient>(static_cast<uint16_t>(std::stoi(port_)), [] {});
        EXPECT_TRUE(client->connected());
        return client;
    }
    // The board ends at SIGTERM as it should, within a few seconds.
    void expect_stops_at_sigterm() {
        board_->process().send_signal(SIGTERM);
        EXPECT_EQ(board_->wait(3000), 143) << board_->err;
    }
    std::string gdb(const std::vector<std::string> &commands) {
        auto client = testing_support::start_gdb_batch(port_, commands);
        EXPECT_EQ(client->wait(LIMIT_MS), 0) << client->out << client->err;
        return client->out + client->err;
    }
    // The console answers a command once the debugger has let the core go.
    void expect_console_answer() {
        board_->write("ib e000ed03\r");
        EXPECT_TRUE(board_->wait_for_output("Port e000ed03 -> 41", LIMIT_MS))
            << board_->out.substr(board_->out.size() > 500 ? board_->out.size() - 500 : 0) << board_->err;
    }
    long peak_kib() {
        board_->process().sample_peak();
        return board_->process().peak_kib();
    }
    // Not in the sanitized build: its allocator keeps freed memory, and its
    // engine (the system's) may be one that keeps its own buffer size.
    void expect_small() {
        if (!testing_support::SANITIZED) {
            EXPECT_LT(peak_kib(), MEMORY_CEILING_KIB);
        }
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
    expect_small();
}

// A malformed range is refused at once, however far past the end of the
// address space its length reaches; a good one still goes in.
TEST_F(DebugPortLimits, RangesAreCheckedWithoutWrappingRoundAndEveryPacketIsAnswered) {
    start_board();
    auto client = connect();
    const std::pair<const char *, const char *> cases[] = {
        {"Z2,1fff8000,ffffff00", "E16"},  // ends past 4 GiB, wrapping into RAM
        {"Z2,ffffffff,2", "E16"},
        {"Z3,1fff8000,ffffffff", "E16"},
        {"z2,1fff8000,ffffff00", "E16"},
        {"Z2,1fff8000,4", "OK"},
        {"R00", ""},  // a restart outside extended mode is not offered, and says so
    };
    for (const auto &[packet, reply] : cases) EXPECT_EQ(client->transact(packet), reply) << packet;
    EXPECT_EQ(client->transact("D"), "OK");
    expect_console_answer();
    expect_small();
}

// A debugger that sends and never reads costs the board a bounded queue:
// the board stays small and a signal still ends it.
TEST_F(DebugPortLimits, ADebuggerThatStopsReadingCannotHoldTheBoard) {
    start_board();
    auto client = connect();
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += vboard::gdb::frame("m0,2000");
    std::thread sender([&] { client->write(requests); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    expect_small();
    expect_stops_at_sigterm();
    sender.join();
}

// A stream of acknowledgements, packet starts or interrupts is read a
// piece at a time: the console is answered and a signal ends the board.
TEST_F(DebugPortLimits, ADebuggerThatStreamsBytesCannotStarveTheBoard) {
    for (const char flood : {'+', '$', '\x03'}) {
        SCOPED_TRACE(std::string("flood of ") + (flood == 3 ? "Ctrl-C" : std::string(1, flood)));
        start_board({});
        auto client = connect();
        client->write(vboard::gdb::frame("c"));
        std::atomic<bool> done{false};
        std::thread flooder([&] {
            const std::string bytes(4096, flood);
            while (!done) client->write(bytes);
        });
        // Ctrl-C halts the core, as it should; the others leave it running.
        if (flood != '\x03') expect_console_answer();
        expect_stops_at_sigterm();
        done = true;
        client->close();
        flooder.join();
    }
}

// Code that runs without asking for input, on a pipe console, leaves the
// debug port answered: a debugger attaches and stops it where it is.
TEST_F(DebugPortLimits, ADebuggerAttachesWhileARoutineSpinsWithTheConsoleOnAPipe) {
    start_board({});
    // 1fff0100: ldr r1, [pc, #4]; 1: str r0, [r1]; b 1b; nop; .word GPIO PDOR0
    board_->write("mw 1fff0100 60084901\rmw 1fff0104 bf00e7fd\rmw 1fff0108 40033400\rg 1fff0101\r");
    ASSERT_TRUE(board_->wait_for_output("g 1fff0101\r\n", LIMIT_MS)) << board_->out;
    auto client = connect();
    std::string stop = client->transact("?");
    EXPECT_EQ(stop.substr(0, 3), "T05") << stop;
    EXPECT_NE(stop.find(";0f:0"), std::string::npos) << stop;
    std::string pc = client->transact("pf");
    EXPECT_TRUE(pc == "0201ff1f" || pc == "0401ff1f") << pc;
    expect_stops_at_sigterm();
}

// The old debugger leaves while the board is busy going back, and a new
// one connects before the board looks again: the old one's end of file
// frees the port first, so the new one is taken, not turned away.
TEST_F(DebugPortLimits, ADebuggerThatReconnectsWhileTheBoardIsBusyIsAnswered) {
    start_board({});
    board_->write("dw 0 7fff\r");
    ASSERT_TRUE(board_->wait_for_output("00007ff0: ", LIMIT_MS));
    ASSERT_TRUE(board_->wait_for_output("monitor> ", LIMIT_MS));
    {
        auto leaving = connect();
        ASSERT_EQ(leaving->transact("?").substr(0, 3), "T05");
        leaving->write(vboard::gdb::frame("bs"));  // a replay from power-on
    }
    auto next = connect();
    EXPECT_EQ(next->transact("?").substr(0, 3), "T05");
    EXPECT_EQ(next->transact("D"), "OK");
    expect_console_answer();
}

// Going back replays the run from power-on, which after a long run takes
// seconds: a signal meanwhile ends the board at once, not after the replay.
TEST_F(DebugPortLimits, ASignalWhileGoingBackOverALongRunEndsTheBoardAtOnce) {
    start_board({});
    // 1fff0100: 1: subs r0, #1; bne 1b; bx lr, called with 0x18000000 turns
    // (805 M instructions, under the idle limit).
    board_->write("mw 1fff0100 d1fd3801\rmw 1fff0104 bf004770\rg 1fff0101 18000000\r");
    ASSERT_TRUE(board_->wait_for_output("g 1fff0101 18000000\r\nmonitor> ", LIMIT_MS)) << board_->out;
    auto client = connect();
    ASSERT_EQ(client->transact("?").substr(0, 3), "T05");
    client->write(vboard::gdb::frame("bs"));
    client->read_some(200);
    const auto asked = std::chrono::steady_clock::now();
    board_->process().send_signal(SIGTERM);
    EXPECT_EQ(board_->wait(LIMIT_MS), 143) << board_->err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
}

// Console input is kept for the debugger compactly, debugger attached or
// not: a few megabytes typed cost the board a few megabytes. Typed and
// rubbed out again, so that the firmware's answer is no more than its echo.
TEST_F(DebugPortLimits, ConsoleInputKeptForGoingBackStaysCompact) {
    start_board({});
    const std::string line = std::string(70, 'q') + std::string(70, '\x7f') + "\r";
    std::string input;
    while (input.size() < (4u << 20)) input += line;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        board_->write(input);
        written = true;
    });
    while (!written) board_->collect_for(20);
    writer.join();
    expect_console_answer();
    expect_small();
    // The run can still be gone back over.
    auto client = connect();
    // A step back replays the whole run: about 4 s here, and 20 to 40 s
    // under the sanitizers on a loaded machine, longer than an exchange's
    // usual wait.
    client->write(vboard::gdb::frame("bs"));
    EXPECT_THAT(client->read_some(3 * LIMIT_MS, true), HasSubstr("$T05"));
    client->write("+");
    EXPECT_EQ(client->transact("D"), "OK");
}

}  // namespace
