// Where the core waits for what can change its course: the next wake-up
// of a program that spins or sleeps, and the sleep of WFI and WFE, which
// pass board time in one go, as if the core had run that long.
#include <algorithm>

#include "board.h"
#include "run_loop.h"

namespace vboard {

// A program that spins or sleeps with the receive interrupt armed and its
// line enabled waits for console input, as a poll of the status does.
bool RunLoop::waits_for_receive_interrupt(bool sleeping) const {
    return board_.serial_.receive_interrupt_armed() &&
           board_.exceptions_.could_preempt(ExceptionState::FIRST_LINE + SerialChannel::RECEIVE_LINE, sleeping) &&
           !board_.input_pending();
}

// What can still change the course of a program that spins or sleeps (and
// so cannot change its masks): the watchdog, SysTick's interrupt, and any
// deadline of a model while an interrupt line is enabled, each only where
// its exception would be taken.
uint64_t RunLoop::next_wake(bool sleeping) const {
    uint64_t wake = board_.watchdog_.next_event();
    Exceptions &exceptions = board_.exceptions_;
    if (board_.systick_.interrupting() && exceptions.could_preempt(ExceptionState::SYSTICK, sleeping)) {
        wake = std::min(wake, board_.systick_.next_wrap());
    }
    for (unsigned line = 0; line < ExceptionState::LINES; ++line) {
        if (exceptions.could_preempt(ExceptionState::FIRST_LINE + line, sleeping)) {
            return std::min(wake, board_.scheduler_.next_deadline());
        }
    }
    return wake;
}

// Asleep, the core passes board time to the next wake-up, looking at each
// deadline on the way at its own count (a watchdog's first underflow comes
// before the reset it leads to, and a model's event at the same count
// however the run is cut), and no further than an exact run's end.
bool RunLoop::sleep(uint32_t address) {
    if (board_.exceptions_.would_wake()) return true;
    uint64_t wake = next_wake(true);
    if (wake == Scheduler::NEVER && waits_for_receive_interrupt(true)) {
        // Asleep until a byte comes: the board waits for input, and the run
        // goes on after the WFI once it has come.
        stop_for(Pending::INPUT_WAIT);
        return true;
    }
    if (wake == Scheduler::NEVER) return false;
    Scheduler &time = board_.scheduler_;
    for (; wake != Scheduler::NEVER; wake = next_wake(true)) {
        board_.core_.idle_until(std::min({wake, time.next_deadline(), exact_end_}));
        while (pending_ == Pending::NONE && time.next_deadline() <= time.now()) time.run_due();
        if (pending_ != Pending::NONE || board_.exceptions_.would_wake() || time.now() >= wake) break;
        if (board_.core_.instructions() >= exact_end_) {
            // An exact run that ends before the wake-up ends asleep on the
            // hint: the next run carries it out again and sleeps on from
            // there to the same wake-up, so a replay to any count of the
            // sleep lands on it, and going on from it wakes where a live
            // run does.
            board_.core_.set_reg(CoreRegister::PC, address | 1);
            stop_for(Pending::ASLEEP);
            return true;
        }
    }
    check(address, false);
    end_exact_run_after_idle();
    return true;
}

// An exact run whose count was passed in one go by an idle ends at the next
// block, as the count the engine steps by no longer tells where it is.
void RunLoop::end_exact_run_after_idle() {
    if (!exact_run_) return;
    stop_at_ = board_.core_.instructions();
    plan_next_check();
}

}  // namespace vboard
