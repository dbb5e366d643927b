// Going back in a recorded run: from the snapshots the history takes as the
// run goes on, the board comes to exactly the state that a replay from
// power-on gives at every count, across console lines, a lockup and the
// reset after it; the last breakpoint hit before a count is found however
// many snapshots lie between.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_memory.h"
#include "history.h"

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
