// Interrupts that models raise in board time, taken at the instruction
// boundary where they fall due however the run is sliced into blocks.
#include "board.h"
#include "run_loop.h"

namespace vboard {

// The block about to run is counted whole, but something that can
// interrupt comes due inside it: the chip takes an exception between the
// two instructions where it becomes pending (ARMv7-M ARM, B1.5), so the
// block runs only that far, and the deadlines are looked at there. That
// way a live run, a debugger's steps and a replay take an interrupt at the
// same instruction, whatever their slices. Nothing changes for code that
// nothing can interrupt.
//
// The count is the next deadline's as scheduled, whichever model's: the
// time a model gives for its next event is worked out afresh from board
// time, which inside a block is the count at its end.
uint64_t RunLoop::interrupting_deadline() const {
    const uint64_t next = board_.scheduler_.next_deadline();
    if (next == Scheduler::NEVER || next <= board_.core_.block_start_count()) return Scheduler::NEVER;
    return next_wake(false) == Scheduler::NEVER ? Scheduler::NEVER : next;
}

bool RunLoop::interrupt_inside_block() {
    const uint64_t deadline = interrupting_deadline();
    if (deadline == Scheduler::NEVER || !board_.core_.stop_inside_block(deadline)) return false;
    plan_next_check();
    return true;
}

// The same, at the end of the block (or past an IT block there): its
// deadlines wait for the next block's start, where the count is theirs.
bool RunLoop::interrupt_at_block_end() const {
    return interrupting_deadline() <= board_.core_.instructions();
}

// An exact run that ends where an interrupt falls due (at its count, or at
// a block start that found its end) takes it before it ends, as a run going
// on would at its next block: so a step that runs the last instruction
// before the interrupt ends in the handler, wherever the engine's blocks
// begin, and a replay to that count finds the same.
void RunLoop::interrupt_due_at_end() {
    Scheduler &time = board_.scheduler_;
    if (time.next_deadline() > time.now() || next_wake(false) == Scheduler::NEVER) return;
    time.run_due();
    const bool ends = pending_ == Pending::NONE || pending_ == Pending::LIMIT;
    if (ends && board_.exceptions_.any_pending() && board_.exceptions_.due()) {
        pending_ = Pending::EXCEPTION;
    }
}

}  // namespace vboard
