// The board's own parts as a user meets them: a stop request ends a run
// at once, faults read in the board's words, accesses that no register
// answers are counted and traced as such, and a half-word access at the
// serial mode register reaches the control register beside it, and board
// time only ever goes forward, whatever the master clock does.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "access_trace.h"
#include "board_fixture.h"
#include "firmware_places.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using testing_support::MonitorTest;
using vboard::Board;

// --- stop requests ------------------------------------------------------------

struct StopCase {
    const char *name;
    Board::Options options;
    const char *line;  // a command that runs for seconds
};

class StopRequest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRequest, FromAnotherThreadEndsTheRunWithin50Milliseconds) {
    Board board(testing_support::firmware_image(), GetParam().options);
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    ASSERT_EQ(board.take_output(), "monitor> ");
    board.type(GetParam().line);
    std::promise<Board::Stop> stopped;
    auto result = stopped.get_future();
    std::chrono::steady_clock::time_point returned;
    std::thread runner([&] {
        // As a session runs the board: again after each pause for input.
        // Had the dump ended, the prompt would show below.
        Board::Stop stop;
        while ((stop = board.run()) == Board::Stop::INPUT_WAIT) {
        }
        returned = std::chrono::steady_clock::now();
        stopped.set_value(stop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto requested = std::chrono::steady_clock::now();
    board.request_stop();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not stop";
        std::abort();  // the runner cannot be joined: fail rather than hang
    }
    runner.join();
    EXPECT_EQ(result.get(), Board::Stop::REQUESTED);
    EXPECT_LT(returned - requested, std::chrono::milliseconds(50));
    // Stopped in the middle: the dump has begun and its prompt is still to come.
    std::string output = board.take_output();
    EXPECT_THAT(output, StartsWith(GetParam().line));
    EXPECT_THAT(output, Not(HasSubstr("monitor> ")));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StopRequest,
    ::testing::Values(StopCase{"RealtimeAt38400", {.realtime = true}, "db 0 ffff\r"},
                      StopCase{"AsFastAsTheHost", {.external_ram_bytes = 0x1000000}, "db 60000000 60ffffff\r"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- fault texts ------------------------------------------------------------------

struct FaultCase {
    const char *line;
    const char *reason;  // how the lockup reason starts
    // For a fault at the monitor's own load or store: the function that
    // holds it and what the instruction at pc is, the place taken from the
    // firmware's symbols rather than written out.
    const char *function = nullptr;
    const char *instruction = nullptr;
};

class FaultText : public MonitorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultText, NamesTheFaultAndTheAddressInTheBoardsWords) {
    const std::string echo = std::string(GetParam().line) + "\r\n";
    board.type(std::string(GetParam().line) + "\r");
    ASSERT_EQ(board.run(), Board::Stop::LOCKUP);
    EXPECT_EQ(board.take_output().substr(0, echo.size()), echo);
    const std::string &reason = board.lockup_reason();
    std::string expected = GetParam().reason;
    if (const char *function = GetParam().function) {
        const uint32_t pc = board.pc();
        const uint32_t offset = pc - testing_support::firmware_function(function);
        ASSERT_LT(offset, 0x100u) << "pc " << testing_support::hex8(pc) << " is not in " << function;
        expected +=
            " at pc " + testing_support::hex8(pc) + " (" + function + "+" + testing_support::hex_short(offset) + ")";
        const std::vector<std::string> report = vboard::lockup_report(board.lockup_state());
        EXPECT_THAT(report.back(), HasSubstr(std::string(">: ") + GetParam().instruction)) << report.back();
    }
    EXPECT_THAT(reason, StartsWith(expected)) << reason;
    EXPECT_THAT(reason, Not(HasSubstr("UC_"))) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FaultText,
    ::testing::Values(FaultCase{"g 22000001", "bus fault fetching from 0x22000000 at pc 0x22000000"},
                      // the peripheral area is execute-never
                      FaultCase{"g 40000001", "memory management fault fetching from 0x40000000 at pc 0x40000000"},
                      FaultCase{"g 30000001", "bus fault fetching from 0x30000000 at pc 0x30000000"},
                      // each at the monitor's own load or store
                      FaultCase{"ib 30000000", "bus fault reading 0x30000000", "putxX_peekX", "ldrb"},
                      FaultCase{"ob 30000000 1", "bus fault writing 0x30000000", "pokeX", "strb"},
                      // bit-band aliases of words past the end of SRAM
                      FaultCase{"iw 22200000", "bus fault reading 0x22200000", "putxX_peekX", "ldr "},
                      FaultCase{"ow 22200004 1", "bus fault writing 0x22200004", "pokeX", "str "},
                      FaultCase{"g 1fff1000",
                                "usage fault: invalid state (branch to an even address) at pc 0x1fff1000"}));

// --- unhandled offsets ------------------------------------------------------------

struct OffsetCase {
    const char *line;
    const char *access;  // as --trace prints it
    uint64_t unhandled;
};

class RegisterOffsets : public MonitorTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(RegisterOffsets, AnAccessNoRegisterAnswersIsCountedAndTraced) {
    const uint64_t before = board.statistics().unhandled_accesses;
    vboard::AccessTrace access_trace(board);
    command(GetParam().line);
    std::vector<std::string> seen;
    for (const auto &access : access_trace.take()) {
        if (access.address != 0x40038405 && access.address != 0x40038408) seen.push_back(format_access(access));
    }
    EXPECT_EQ(seen, std::vector<std::string>{GetParam().access});
    EXPECT_EQ(board.statistics().unhandled_accesses - before, GetParam().unhandled);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RegisterOffsets,
    ::testing::Values(OffsetCase{"ib 40038400", "r 1 0x40038400 0x01", 0},
                      OffsetCase{"ib 40038402", "r 1 0x40038402 0x00 unhandled", 1},
                      OffsetCase{"ob 40038403 5a", "w 1 0x40038403 0x5a unhandled", 1},
                      OffsetCase{"iw e000ed00", "r 4 0xe000ed00 0x412fc231", 0},
                      OffsetCase{"iw e000ec00", "r 4 0xe000ec00 0x00000000 unhandled", 1},
                      OffsetCase{"ib 40020000", "r 1 0x40020000 0x00 unhandled", 1},
                      OffsetCase{"iw 40011c00", "r 4 0x40011c00 0x00000001", 0}));

// --- access widths ----------------------------------------------------------------

TEST_F(MonitorTest, HalfWordWriteAtTheModeRegisterReachesTheControlRegister) {
    EXPECT_EQ(command("ih 40038400"), "Port 40038400 -> 0301\r\nmonitor> ");
    vboard::AccessTrace access_trace(board);
    // SMR as it is, and SCR with bit 2 set beside the enables.
    EXPECT_EQ(command("oh 40038400 0701"), "Port 40038400 <- 0701\r\nmonitor> ");
    std::vector<std::string> writes;
    for (const auto &access : access_trace.take()) {
        if (access.write && access.address != 0x40038408) writes.push_back(format_access(access));
    }
    EXPECT_EQ(writes, std::vector<std::string>{"w 2 0x40038400 0x0701"});  // traced once, as made
    EXPECT_EQ(command("ib 40038401"), "Port 40038401 -> 07\r\nmonitor> ");
    EXPECT_EQ(command("ib 40038400"), "Port 40038400 -> 01\r\nmonitor> ");
}

// --- board time -------------------------------------------------------------------

// Board time at every register access from power-on through the clock's
// switch to the PLL to the prompt, and again after a reset puts the clock
// back on the internal oscillator: it never steps back, and after the
// switch it runs at the PLL's rate from where it stood.
TEST(BoardTime, GoesOnlyForwardAcrossEveryChangeOfTheMasterClock) {
    constexpr uint32_t SCM_CTL = 0x40010000;
    constexpr uint64_t PLL_HZ = 144'000'000;
    Board board(testing_support::firmware_image());
    struct Sample {
        uint64_t instructions, ns;
    };
    std::vector<Sample> samples;
    std::optional<Sample> switched;
    board.on_peripheral_access([&](const vboard::BusAccess &access) {
        samples.push_back({board.instructions(), board.now_ns()});
        if (!switched && access.write && access.address == SCM_CTL && (access.value & 0xE0) == 0x40) {
            switched = samples.back();
        }
    });
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    const Sample prompt{board.instructions(), board.now_ns()};
    board.reset();
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    board.take_output();

    ASSERT_TRUE(switched.has_value());
    EXPECT_GT(switched->ns, 0u) << "the time on the internal oscillator counts";
    EXPECT_EQ(prompt.ns - switched->ns, (prompt.instructions - switched->instructions) * 1'000'000'000 / PLL_HZ);
    for (size_t i = 1; i < samples.size(); ++i) {
        ASSERT_GE(samples[i].ns, samples[i - 1].ns) << "access " << i << " of " << samples.size();
    }
    EXPECT_GE(samples.back().ns, prompt.ns);
}

}  // namespace
