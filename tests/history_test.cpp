// Going back in a recorded run: from the snapshots the history takes as the
// run goes on, the board comes to exactly the state that a replay from
// power-on gives at every count, across console lines, a lockup and the
// reset after it; the last breakpoint hit before a count is found however
// many snapshots lie between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "assemble.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "firmware_places.h"
#include "history.h"
#include "systick_routine.h"
#include "temporary_directory.h"

namespace {

using testing_support::firmware_image;
using vboard::Board;
using vboard::History;

// What a count's state shows: every register, the count and the SRAM.
struct Seen {
    std::array<uint32_t, vboard::CORE_REGISTER_COUNT> registers{};
    uint64_t instructions = 0;
    std::vector<uint8_t> sram;
    std::string lockup;
    bool operator==(const Seen &) const = default;
};

Seen seen(Board &board) {
    Seen state;
    for (unsigned i = 0; i < state.registers.size(); ++i) {
        state.registers[i] = board.reg(static_cast<vboard::CoreRegister>(i));
    }
    state.instructions = board.instructions();
    state.sram = vboard::read_memory(board, Board::SRAM_BASE, Board::SRAM_SIZE);
    state.lockup = board.lockup_reason();
    return state;
}

// A board with its history, run live in slices as a debugger runs it: one
// takes a snapshot after every slice, the other none after power-on's.
class Recorded {
public:
    explicit Recorded(bool snapshots) : snapshots_(snapshots) {}

    void line(const std::string &text) {
        board.type(text);
        run_to_prompt();
    }
    // An endless loop in RAM, called from the prompt, then the reset key.
    void lock_up_and_reset() {
        board.type("g 1fff0101\r");
        run_to_prompt();
        ASSERT_NE(board.lockup_reason(), "");
        lockup_at = board.instructions();
        board.reset();
        run_to_prompt();
    }

    Board board{firmware_image()};
    History history{board, nullptr};
    uint64_t lockup_at = 0;

private:
    void run_to_prompt() {
        for (;;) {
            Board::Stop stop = board.run(20'000);
            board.take_output();
            if (snapshots_) history.live_ran(1e9);
            if (stop != Board::Stop::LIMIT) return;
        }
    }
    bool snapshots_;
};

void record_the_run(Recorded &run) {
    run.line("");
    run.line("mw 1fff0100 e7fe\r");
    run.line("db 0 3ff\r");
    run.lock_up_and_reset();
    run.line("mw 1fff2000 cafe\r");
    run.line("db 1fff2000 1fff20ff\r");
}

TEST(History, FromTheSnapshotsEveryCountIsAsTheReplayFromPowerOnHasIt) {
    Recorded with(true), without(false);
    record_the_run(with);
    record_the_run(without);
    ASSERT_GT(with.history.snapshots(), 4u);
    ASSERT_EQ(without.history.snapshots(), 1u);
    const uint64_t end = with.board.instructions();
    ASSERT_EQ(end, without.board.instructions());
    const uint64_t lockup = with.lockup_at;
    for (uint64_t count : {uint64_t{1}, end / 7, end / 2, lockup - 1, lockup, lockup + 1, lockup + 500, end - 3,
                           end / 3, end - 1}) {
        SCOPED_TRACE("count " + std::to_string(count));
        with.history.go_to(count);
        without.history.go_to(count);
        const Seen a = seen(with.board), b = seen(without.board);
        EXPECT_EQ(a.instructions, count);
        EXPECT_EQ(a.lockup, b.lockup);
        EXPECT_TRUE(a == b);
        // Past the lockup the reset recorded after it is in force.
        if (count > lockup) {
            EXPECT_EQ(a.lockup, "");
        }
    }
    with.history.go_to_end();
    EXPECT_EQ(with.board.instructions(), end);
    EXPECT_EQ(with.board.lockup_reason(), "") << "back at the present, not in the old lockup";
    with.board.type("db 1fff2000 1fff2003\r");
    with.board.run(2'000'000);
    EXPECT_EQ(with.board.take_output(),
              testing_support::crlf("db 1fff2000 1fff2003\n1fff2000: fe ca 00 00                                       "
                                    "....            \nmonitor> "));
}

// The breakpoint is reached in every console line; the last hit before a
// count is the same whether it lies in the latest interval or many back.
TEST(History, TheLastHitBeforeACountIsFoundAcrossTheSnapshots) {
    Recorded with(true), without(false);
    record_the_run(with);
    record_the_run(without);
    const uint32_t getline = testing_support::symbol("serial_recv_byte") & ~1u;
    const uint64_t end = with.board.instructions();
    for (uint64_t count : {end, with.lockup_at + 10, end / 3}) {
        SCOPED_TRACE("before " + std::to_string(count));
        with.board.debug().insert_breakpoint(getline);
        without.board.debug().insert_breakpoint(getline);
        const auto a = with.history.last_hit_before(count);
        const auto b = without.history.last_hit_before(count);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->at, b->at);
        EXPECT_LT(a->at, count);
        EXPECT_EQ(with.board.instructions(), a->at);
        EXPECT_EQ(with.board.pc(), getline);
        with.board.debug().remove_all();
        without.board.debug().remove_all();
    }
}

}  // namespace

// The steps back around the prompt's puts, which loops over its text
// calling putc, from snapshots placed anywhere: before the boot's
// oscillator wait ends, inside it, and at every instruction of the loop
// and the call. A step back (reverse-stepi), the search back to putc's
// entry and the step back from there to the call (reverse-next over it),
// each lands on the count and pc that the live run had there.
namespace spots {

struct Spot {
    uint64_t at;
    uint32_t pc;
    bool operator==(const Spot &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Spot &spot) {
    return out << "count " << spot.at << " pc 0x" << std::hex << spot.pc << std::dec;
}

Spot here(Board &board) {
    return {board.instructions(), board.pc()};
}

// Boots the board live to puts, then steps live from puts's entry to
// putc's second entry: the spots on the way. A snapshot is placed at the
// count given, in the boot where it lies before puts's entry (boot_end).
std::vector<Spot> steps_through_puts(Board &board, History &history, std::optional<uint64_t> snapshot_at,
                                     uint64_t boot_end) {
    const uint32_t puts = testing_support::firmware_function("puts");
    const uint32_t putc = testing_support::firmware_function("putc");
    if (snapshot_at && *snapshot_at < boot_end) {
        board.run_exact(*snapshot_at);
        history.snapshot_here();
    }
    board.debug().insert_breakpoint(puts);
    EXPECT_EQ(board.run(10'000'000), Board::Stop::DEBUG);
    board.debug().remove_all();
    std::vector<Spot> spots;
    const auto spot = [&] {
        spots.push_back(here(board));
        if (snapshot_at && spots.back().at == *snapshot_at) history.snapshot_here();
    };
    spot();
    for (unsigned calls = 0; calls < 2 && spots.size() < 500;) {
        EXPECT_EQ(board.step(), Board::Stop::LIMIT);
        spot();
        if (board.pc() == putc) ++calls;
    }
    return spots;
}

}  // namespace spots

TEST(History, StepsBackAroundACallLandWhereTheLiveRunWasWhereverTheSnapshotsFall) {
    const uint32_t putc = testing_support::firmware_function("putc");
    std::vector<spots::Spot> truth;
    {
        Board board{firmware_image()};
        History history{board, nullptr};
        truth = spots::steps_through_puts(board, history, std::nullopt, 0);
    }
    ASSERT_GT(truth.size(), 10u);
    const auto first_call = std::find_if(truth.begin(), truth.end(), [&](const auto &s) { return s.pc == putc; });
    ASSERT_NE(first_call, truth.end());
    // In the boot: at its start, at three phases of the oscillator wait's
    // loop (each count inside the wait is one), deep in the wait.
    std::vector<uint64_t> placements = {1, 40, 41, 42, 2000};
    for (const auto &spot : truth) placements.push_back(spot.at);
    for (uint64_t placed : placements) {
        SCOPED_TRACE("snapshot at " + std::to_string(placed));
        Board board{firmware_image()};
        History history{board, nullptr};
        ASSERT_EQ(spots::steps_through_puts(board, history, placed, truth.front().at), truth);
        ASSERT_EQ(history.snapshots(), 2u);
        // Back over the call: its entry, then the call itself.
        board.debug().insert_breakpoint(putc);
        const auto hit = history.last_hit_before(truth.back().at);
        board.debug().remove_all();
        ASSERT_TRUE(hit);
        EXPECT_EQ(spots::here(board), *first_call);
        history.go_to(first_call->at - 1);
        EXPECT_EQ(spots::here(board), *(first_call - 1));
        // Step by step from the present back to puts's entry.
        history.go_to_end();
        for (size_t i = truth.size() - 1; i-- > 0;) {
            history.go_to(board.instructions() - 1);
            ASSERT_EQ(spots::here(board), truth[i]);
        }
    }
}

// The debugger writes memory again and again at a stop, as a script does:
// the history stays under its ceiling, dropping its oldest part, and going
// back stops at the beginning kept, in the state the run had there.
TEST(History, UnderItsCeilingTheOldestHistoryGoesAndGoingBackStopsAtWhatIsKept) {
    constexpr size_t CEILING = 1u << 20;
    Board board{firmware_image()};
    std::vector<std::string> said;
    History history{board, [&](const std::string &text) { said.push_back(text); }, CEILING};
    for (;;) {
        const Board::Stop stop = board.run(20'000);
        history.live_ran(1e9);
        if (stop != Board::Stop::LIMIT) break;
    }
    const std::vector<uint8_t> page(4096, 0xA5);
    uint64_t kept_from = 0, last_write_at = 0;
    for (unsigned round = 0; round < 600; ++round) {
        std::vector<uint8_t> bytes = page;
        bytes[0] = static_cast<uint8_t>(round);
        vboard::write_memory(board, Board::SRAM_BASE + 0x1000, bytes);
        history.record(History::MemoryWrite{Board::SRAM_BASE + 0x1000, bytes});
        last_write_at = board.instructions();
        EXPECT_LE(history.snapshot_bytes() + history.event_bytes(), CEILING) << "round " << round;
        // A few instructions between the writes, stepped as stepi does.
        board.step();
        history.live_ran(0);
        if (round == 599) kept_from = history.begin();
    }
    ASSERT_GT(kept_from, 0u);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], ::testing::HasSubstr("its oldest part goes from now on"));
    const Seen present = seen(board);
    // Back to the beginning kept: the last write made before it is there.
    history.go_to(0);
    EXPECT_EQ(board.instructions(), kept_from);
    const auto first_kept = vboard::read_memory(board, Board::SRAM_BASE + 0x1000, 1);
    history.go_to(last_write_at);
    EXPECT_EQ(vboard::read_memory(board, Board::SRAM_BASE + 0x1000, 1), std::vector<uint8_t>{
                  static_cast<uint8_t>(599)});
    EXPECT_NE(first_kept, std::vector<uint8_t>{static_cast<uint8_t>(599)});
    history.go_to_end();
    EXPECT_TRUE(seen(board) == present);
}

// Steps back out of SysTick's handler, from its first instruction: onto the
// instruction the live run was at when the interrupt came, and on back
// through the spots the live steps into the handler went through.
namespace interrupted {

// SysTick's routine with its reload: the reloads below put the interrupt at
// each place of the waiting loop's three instructions.
struct Routine {
    explicit Routine(uint32_t reload, const std::string &wait = "") {
        std::string code = testing_support::SYSTICK_INTERRUPTS;
        const std::string usual = "=0x7ff";
        code.replace(code.find(usual), usual.size(), "=" + std::to_string(reload));
        if (!wait.empty()) {
            const std::string loop = "1:  ldr r3, [r2]\n    cmp r3, #3\n    blo 1b\n";
            code.replace(code.find(loop), loop.size(), wait);
        }
        image = vboard::Image::load(testing_support::assemble(
            dir, "routine", "    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n" + code + "\n",
            {0x1FFF0100, "start"}));
    }
    testing_support::TemporaryDirectory dir;
    vboard::Image image;
};

// The board at the prompt, the routine called; the history, where there is
// one, begins with the routine loaded, so that a replay has it too.
struct Called {
    explicit Called(const Routine &routine, bool with_history) {
        board.load(routine.image);
        if (with_history) history.emplace(board, nullptr);
        EXPECT_EQ(board.run(10'000'000), Board::Stop::INPUT_WAIT);
        board.type("g 1fff0101\r");
    }
    Board board{firmware_image()};
    std::optional<History> history;
};

// The count at which a live run, in slices as a debugger's continue runs
// it, comes to the handler's first instruction.
uint64_t entry_by_breakpoint(const Routine &routine, bool with_history) {
    Called called{routine, with_history};
    called.board.debug().insert_breakpoint(*routine.image.symbol("handler") & ~1u);
    for (int slice = 0; slice < 100; ++slice) {
        const Board::Stop stop = called.board.run(20'000);
        if (stop == Board::Stop::DEBUG) return called.board.instructions();
        if (called.history) called.history->live_ran(1e9);
    }
    ADD_FAILURE() << "the handler was never entered";
    return 0;
}

}  // namespace interrupted

// A live run, steps and a replay take an interrupt at the same instruction
// boundary: where it falls due, the step there ending at the handler's first
// instruction, as a halted core's single step does with an interrupt
// pending; and a step back out of the handler lands on the last instruction
// that ran before it, from whatever snapshot the replay starts.
// The code the interrupt comes to: the routine's three-instruction loop
// that waits for the handler's count, a branch to itself, or a sleep.
struct Interrupted {
    const char *name;
    uint32_t reload;
    const char *wait;  // in place of the routine's waiting loop, or ""
    unsigned loop;     // the steps of one turn of the wait: one for a spin or a sleep
    uint32_t after;    // a sleep's frame returns past the hint
};

void PrintTo(const Interrupted &c, std::ostream *os) {
    *os << c.name;
}

class InterruptedRun : public testing::TestWithParam<Interrupted> {};

TEST_P(InterruptedRun, AStepBackOutOfTheHandlerLandsOnTheLastInstructionBeforeIt) {
    const interrupted::Routine routine{GetParam().reload, GetParam().wait};
    const uint32_t handler = *routine.image.symbol("handler") & ~1u;
    const uint64_t entry = interrupted::entry_by_breakpoint(routine, true);
    EXPECT_EQ(interrupted::entry_by_breakpoint(routine, false), entry);

    interrupted::Called called{routine, true};
    Board &board = called.board;
    ASSERT_EQ(board.run_exact(entry - 8 - board.instructions()), Board::Stop::LIMIT);
    std::vector<spots::Spot> live{spots::here(board)};
    while (live.back().pc != handler && live.size() < 20) {
        board.step();
        live.push_back(spots::here(board));
    }
    ASSERT_EQ(live.back(), (spots::Spot{entry, handler}));
    // The step that ran the last instruction before the interrupt took it
    // too: its frame returns to the instruction that would have come next,
    // a turn of the waiting loop after the one the step a turn before it
    // ran.
    const uint32_t sp = board.reg(vboard::CoreRegister::SP);
    const auto frame = vboard::read_memory(board, sp + 24, 4);
    const uint32_t stacked_pc = frame[0] | frame[1] << 8 | frame[2] << 16 | uint32_t{frame[3]} << 24;
    EXPECT_EQ(live[live.size() - 2].at, entry - 1);
    EXPECT_EQ(live[live.size() - 1 - GetParam().loop].pc + GetParam().after, stacked_pc);
    for (size_t i = live.size() - 1; i-- > 0;) {
        called.history->go_to(board.instructions() - 1);
        ASSERT_EQ(spots::here(board), live[i]);
    }
}

// The reloads put the interrupt at each place of the waiting loop. A spin
// or a sleep passes board time in one go, but the run from the prompt to
// eight steps before the entry is exact, and so is every step back: the
// steps on the branch or the hint count one each, as a core spinning would.
INSTANTIATE_TEST_SUITE_P(SysTickReloads, InterruptedRun,
                         testing::Values(Interrupted{"Reload7ff", 0x7ff, "", 3, 0},
                                         Interrupted{"Reload800", 0x800, "", 3, 0},
                                         Interrupted{"Reload801", 0x801, "", 3, 0},
                                         Interrupted{"BranchToItself", 0x7ff, "1:  b 1b\n", 1, 0},
                                         Interrupted{"Wfi", 0x7ff, "1:  wfi\n    b 1b\n", 1, 2},
                                         Interrupted{"WideWfe", 0x7ff, "1:  wfe.w\n    b 1b\n", 1, 4},
                                         // Due as the instruction before the WFI ends: taken
                                         // before it, not when the WFI has run.
                                         Interrupted{"WfiRightAfterTheWrap", 6,
                                                     "1:  nop\n    nop\n    nop\n    nop\n    nop\n    nop\n"
                                                     "    wfi\n    b 1b\n",
                                                     1, 2}),
                         [](const auto &info) { return std::string(info.param.name); });
