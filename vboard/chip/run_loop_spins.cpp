// Polls that can only spin: a status read that finds what it found last
// time, with nothing else changed, and the board time that then passes at
// once, as if the core had spun through it.
#include <algorithm>

#include "board.h"
#include "run_loop.h"

namespace vboard {

// The access being made is not yet among those seen: the last poll's own
// is the one access between the two.
bool RunLoop::same_poll_again() {
    Core &core = board_.core_;
    Poll poll{core.current_block_end(), core.instructions(), accesses_, {}};
    for (unsigned n = 0; n < 15; ++n) poll.registers[n] = core.reg(static_cast<CoreRegister>(n));
    poll.registers[15] = core.reg(CoreRegister::XPSR);
    const bool again = last_poll_ && last_poll_->site == poll.site && last_poll_->run != poll.run &&
                       last_poll_->accesses + 1 == poll.accesses && last_poll_->registers == poll.registers;
    spin_turn_ = again ? poll.run - last_poll_->run : 1;
    last_poll_ = poll;
    return again;
}

// Within an access the count moves on as if the core had spun; the
// deadlines on the way are looked at from the next block.
//
// It moves on by whole turns of the loop, to the first turn whose poll
// finds the time come, as a core running every turn would: the count at
// which the loop ends, and the phase of the loop at every count inside it,
// are then the same however the run is cut. Where a deadline or an exact
// run's end comes first, the spin stops at the last turn before it and the
// loop's own instructions run on to it.
bool RunLoop::spin_until_ns(uint64_t when_ns) {
    Core &core = board_.core_;
    const Scheduler &time = board_.scheduler_;
    if (when_ns == Scheduler::NEVER && next_wake(false) == Scheduler::NEVER) return false;
    const uint64_t now = core.instructions();
    const uint64_t turn = std::max<uint64_t>(spin_turn_, 1);
    // An exact run spins no further than its count: a replay going to a
    // count inside the spin lands on it, and the next run spins on.
    const uint64_t deadline = std::min({next_wake(false), time.next_deadline(), exact_end_});
    const uint64_t last_turn = deadline <= now ? now : now + (deadline - now) / turn * turn;
    if (when_ns == Scheduler::NEVER) {
        core.idle_until(last_turn);
    } else {
        const uint64_t now_ns = time.now_ns();
        const auto ahead = static_cast<unsigned __int128>(when_ns > now_ns ? when_ns - now_ns : 0);
        const auto cycles = static_cast<uint64_t>((ahead * time.core_hz() + 999'999'999u) / 1'000'000'000u);
        const uint64_t turns = (cycles + turn - 1) / turn;
        core.idle_until(turns > (last_turn - now) / turn ? last_turn : now + turns * turn);
        // Board time is the count rounded down: a turn more where it falls short.
        while (core.instructions() + turn <= last_turn && time.now_ns() < when_ns) {
            core.idle_until(core.instructions() + turn);
        }
    }
    // The next turn's poll is a turn after this one as the count now has it.
    if (last_poll_) last_poll_->run = core.instructions();
    if (board_.options_.realtime) pace();
    // A run of exact steps ends at the next block, so that a replay going
    // to a count past the spin does not run on far past it.
    if (exact_run_) stop_at_ = core.instructions();
    plan_next_check();
    return true;
}

}  // namespace vboard
