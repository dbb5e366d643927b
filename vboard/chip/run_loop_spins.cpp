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
    last_poll_ = poll;
    return again;
}

// Within an access the count moves on as if the core had spun; the
// deadlines on the way are looked at from the next block.
bool RunLoop::spin_until_ns(uint64_t when_ns) {
    Core &core = board_.core_;
    const Scheduler &time = board_.scheduler_;
    if (when_ns == Scheduler::NEVER && next_wake(false) == Scheduler::NEVER) return false;
    // An exact run spins no further than its count: a replay going to a
    // count inside the spin lands on it, and the next run spins on.
    const uint64_t deadline = std::min({next_wake(false), time.next_deadline(), exact_end_});
    if (when_ns == Scheduler::NEVER) {
        core.idle_until(deadline);
    } else {
        const uint64_t now_ns = time.now_ns();
        const auto ahead = static_cast<unsigned __int128>(when_ns > now_ns ? when_ns - now_ns : 0);
        const auto cycles = static_cast<uint64_t>((ahead * time.core_hz() + 999'999'999u) / 1'000'000'000u);
        core.idle_until(std::min(core.instructions() + cycles, deadline));
        // Board time is the count rounded down: a cycle more where it falls short.
        while (core.instructions() < deadline && time.now_ns() < when_ns) core.idle_until(core.instructions() + 1);
    }
    if (board_.options_.realtime) pace();
    // A run of exact steps ends at the next block, so that a replay going
    // to a count past the spin does not run on far past it.
    if (exact_run_) stop_at_ = core.instructions();
    plan_next_check();
    return true;
}

}  // namespace vboard
