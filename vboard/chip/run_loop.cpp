#include "run_loop.h"

#include "board.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vboard {

namespace {

// A wait for the wall clock looks at stop requests this often.
constexpr uint64_t WAIT_SLICE_NS = 2'000'000;
// Below the stack pointer as a routine's call finds it, so that the
// routine's frame does not overwrite what the interrupted code keeps there.
constexpr uint32_t CALL_STACK_GAP = 0x400;

}  // namespace

void RunLoop::stop_for(Pending pending) {
    // A lockup outranks anything else that asked to stop in the same block.
    if (pending_ != Pending::LOCKUP) {
        pending_ = pending;
    }
    board_.core_.stop();
}

void RunLoop::stop_for_input() {
    stop_for(Pending::INPUT_WAIT);
}

void RunLoop::stop_for_output() {
    stop_for(Pending::OUTPUT_WAIT);
}

// Named with the pc once the core has stopped: inside the access that found
// the lockup, the engine's pc is not yet the firmware's.
void RunLoop::declare_lockup(const char *why) {
    declared_lockup_ = why;
    stop_for(Pending::LOCKUP);
}

void RunLoop::name_declared_lockup() {
    if (!board_.lockup_ && declared_lockup_) board_.lock_up(Lockup::Cause::MODEL, declared_lockup_, board_.core_.pc());
    declared_lockup_ = nullptr;
}

void RunLoop::request_reset(ResetCause cause, const char *why) {
    pending_reason_ = why;
    pending_cause_ = cause;
    stop_for(Pending::RESET);
}

// The core counts a block's instructions as it begins, so the count stays
// put while one run of a block makes its accesses.
uint32_t RunLoop::access_site() const {
    return board_.core_.current_block_end();
}

uint64_t RunLoop::access_run() const {
    return board_.core_.instructions();
}

bool RunLoop::polling() {
    return board_.core_.in_poll_loop();
}

void RunLoop::restarted() {
    last_io_ = board_.core_.instructions();
    plan_next_check();
    declared_lockup_ = nullptr;
    pending_ = Pending::NONE;
    last_poll_.reset();
}

void RunLoop::accessed() {
    last_io_ = board_.core_.instructions();
    ++accesses_;
}

// A stop inside an access would run the access again when the core goes
// on, so the wait starts at the next block.
void RunLoop::pace() {
    pace_due_ = true;
    board_.core_.plan_check(0);
}

Board::Stop RunLoop::run(uint64_t max_instructions) {
    Board::Stop stop = run_core(max_instructions, false);
    board_.line_.flush();
    if (board_.flash_.take_changes() && board_.flash_listener_) board_.flash_listener_();
    if (board_.run_end_listener_) board_.run_end_listener_();
    return stop;
}

Board::Stop RunLoop::run_exact(uint64_t count) {
    Board::Stop stop = run_core(count, true);
    board_.line_.flush();
    return stop;
}

Board::Stop RunLoop::run_core(uint64_t max_instructions, bool exact) {
    if (board_.lockup_) {
        return Board::Stop::LOCKUP;
    }
    // An exact run is counted by the engine, step by step.
    stop_at_ = exact || max_instructions == UINT64_MAX ? UINT64_MAX : board_.core_.instructions() + max_instructions;
    exact_run_ = exact;
    exact_end_ = exact ? board_.core_.instructions() + max_instructions : UINT64_MAX;
    plan_next_check();
    if (board_.options_.realtime && (waiting_for_input_ || !time_started_)) {
        // While the firmware waited for input, the time that passed was the
        // wall clock's.
        board_.scheduler_.rebase_ns(std::max(board_.scheduler_.now_ns(), board_.scheduler_.wall_now_ns()));
        board_.line_.resume(board_.scheduler_.now_ns());
        time_started_ = true;
    }
    waiting_for_input_ = false;
    // Input that came while the board stood is the receive line's now.
    board_.serial_.update_interrupts();
    for (;;) {
        pending_ = Pending::NONE;
        board_.console_page_.review(exact || board_.console_watched());
        Core::Halt halt = board_.core_.run(board_.next_pc_, Board::CALL_RETURN, exact ? max_instructions : 0);
        board_.next_pc_ = board_.core_.pc();
        if (halt.why == Core::Halt::Why::DEBUG) {
            board_.debug_hit_ = halt.hit;
            return Board::Stop::DEBUG;
        }
        if (halt.why == Core::Halt::Why::FAULT) {
            std::optional<Exceptions::Failure> failure;
            if (board_.exceptions_.take_fault(halt, failure)) {
                // To a handler or back from one.
                board_.next_pc_ = board_.core_.pc();
                plan_next_check();
                if (exact) return Board::Stop::LIMIT;
                if (at_breakpoint()) return Board::Stop::DEBUG;
                continue;
            }
            if (!failure) {
                if (auto served = board_.serve_breakpoint(halt)) {
                    if (served->next == Board::Breakpoint::Next::EXIT) return Board::Stop::EXIT;
                    // A step that ran the BKPT is done.
                    if (exact) return Board::Stop::LIMIT;
                    continue;
                }
            }
            return fault_lockup(failure.value_or(Exceptions::Failure{halt.fault, halt.fault_pc, halt.status}));
        }
        const bool paced = pace_due_;
        if (halt.why == Core::Halt::Why::REQUESTED || (paced && !wait_for_wall_clock())) {
            board_.core_.clear_stop_request();
            return Board::Stop::REQUESTED;
        }
        if (exact && (pending_ == Pending::NONE || pending_ == Pending::LIMIT) && board_.next_pc_ != Board::CALL_RETURN) {
            interrupt_due_at_end();
        }
        switch (pending_) {
        case Pending::INPUT_WAIT:
            waiting_for_input_ = true;
            return Board::Stop::INPUT_WAIT;
        case Pending::OUTPUT_WAIT: return Board::Stop::OUTPUT_WAIT;
        case Pending::LIMIT:
        case Pending::ASLEEP: return Board::Stop::LIMIT;
        case Pending::LOCKUP:
            name_declared_lockup();
            return Board::Stop::LOCKUP;
        case Pending::EXCEPTION:
            if (auto failure = enter_due_exception()) return fault_lockup(*failure);
            if (at_breakpoint()) return Board::Stop::DEBUG;
            // A step that takes an exception ends at the handler's first
            // instruction, as a halted core's single step does.
            if (exact) return Board::Stop::LIMIT;
            continue;
        case Pending::RESET:
            board_.notice("reset: " + pending_reason_);
            if (resets_in_a_loop()) {
                board_.lock_up(Lockup::Cause::WATCHDOG_RESETS,
                        "the watchdog has reset the chip " + std::to_string(quiet_resets_) +
                            " times with no console traffic between the resets",
                        board_.next_pc_);
                return Board::Stop::LOCKUP;
            }
            board_.restart(pending_cause_);
            if (stop_at_chip_reset_) return Board::Stop::CHIP_RESET;
            continue;
        case Pending::NONE:
            if (exact && board_.next_pc_ != Board::CALL_RETURN) return Board::Stop::LIMIT;
            if (paced) continue;
            board_.lock_up(Lockup::Cause::CALL_RETURN, "execution reached the board's call return address",
                           board_.next_pc_);
            return Board::Stop::LOCKUP;
        }
    }
}

bool RunLoop::resets_in_a_loop() {
    const SerialLine::Counters &counters = board_.line_.counters();
    uint64_t traffic = counters.sent + counters.received;
    quiet_resets_ = traffic == traffic_at_reset_ ? quiet_resets_ + 1 : 0;
    traffic_at_reset_ = traffic;
    return quiet_resets_ >= QUIET_RESET_LIMIT;
}

// Realtime: board time ran ahead; the wall clock catches up, in short
// sleeps so that a stop request ends the wait. False if one did.
bool RunLoop::wait_for_wall_clock() {
    pace_due_ = false;
    // What was sent by now has left the line in board time: the far end
    // sees it before the wait, not at the end of the run.
    board_.line_.flush();
    for (uint64_t lead; (lead = board_.scheduler_.lead_ns()) > 0;) {
        if (board_.core_.stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(lead, WAIT_SLICE_NS)));
    }
    return !board_.core_.stop_requested();
}

// The core moved to a handler (or back) between runs. A run that starts at
// a breakpoint steps over it, as a debugger resuming from it wants; one
// that the exception brought there stops at it instead.
bool RunLoop::at_breakpoint() {
    const uint32_t pc = board_.next_pc_;
    if (!board_.core_.debug().has_breakpoint(pc)) return false;
    board_.debug_hit_ = {DebugHit::Kind::BREAKPOINT, pc};
    return true;
}

// A fault that no handler takes locks the core up, reported as it always
// was.
Board::Stop RunLoop::fault_lockup(const Exceptions::Failure &fault) {
    board_.lock_up(Lockup::Cause::FAULT, fault.what, fault.pc, fault.status);
    return Board::Stop::LOCKUP;
}

// The run stopped at a block's start for an exception that became due:
// taken there, unless it is no longer due (a mask set in the same block).
std::optional<Exceptions::Failure> RunLoop::enter_due_exception() {
    if (board_.exceptions_.due()) {
        if (auto failure = board_.exceptions_.take_due(board_.next_pc_)) return failure;
        board_.next_pc_ = board_.core_.pc();
    }
    plan_next_check();
    return std::nullopt;
}

// A branch to itself spins until something else changes the program's
// course; where nothing can, it is locked up.
void RunLoop::check(uint32_t address, bool endless) {
    if (board_.serial_.receive_interrupt_armed()) board_.serial_.update_interrupts();
    if (board_.exceptions_.any_pending() && board_.exceptions_.due()) {
        // Taken with the core stopped, at the start of this block.
        stop_for(Pending::EXCEPTION);
        return;
    }
    if (!endless && interrupt_inside_block()) return;
    // A spin passes board time to what can end it, as a core running every
    // turn would, but no further than the next deadline, which is looked at
    // at its own count (a deadline due as the block begins first), nor than
    // an exact run's end: a replay to a count inside the spin lands there,
    // on the branch, and the next run spins on from it.
    const bool spins = endless && next_wake(false) != Scheduler::NEVER;
    if (spins) {
        const uint64_t until = std::min({next_wake(false), board_.scheduler_.next_deadline(), exact_end_});
        if (until > board_.core_.block_start_count()) board_.core_.idle_until(until);
        endless = false;
    }
    if (endless && waits_for_receive_interrupt(false)) {
        stop_for(Pending::INPUT_WAIT);
    } else if (endless) {
        board_.lock_up(Lockup::Cause::ENDLESS_LOOP, "endless loop", address);
        stop_for(Pending::LOCKUP);
    } else if (board_.core_.instructions() - last_io_ > board_.options_.idle_limit) {
        board_.lock_up(Lockup::Cause::NO_PERIPHERAL_ACCESS,
                "no peripheral access for " + std::to_string(board_.options_.idle_limit) + " instructions", address);
        stop_for(Pending::LOCKUP);
    } else if (board_.core_.instructions() >= stop_at_) {
        stop_for(Pending::LIMIT);
    } else if (board_.scheduler_.next_deadline() <= board_.scheduler_.now() && !interrupt_at_block_end()) {
        board_.scheduler_.run_due();
        if (board_.exceptions_.any_pending() && board_.exceptions_.due()) {
            // Due before the block begins (it came at the end of the last):
            // taken at its start, before any of it runs.
            stop_for(Pending::EXCEPTION);
            return;
        }
    }
    plan_next_check();
    if (spins) end_exact_run_after_idle();
    if (pace_due_) {
        board_.core_.stop();
    }
}

// The earliest instruction count at which a block needs a closer look: the
// end of run()'s budget, the idle limit, or the next deadline of a model.
// Peripheral accesses move the idle limit later; a check that comes early
// just plans again.
void RunLoop::plan_next_check() {
    // A limit near the counter's end means no limit, rather than one that
    // wraps round and has every block checked.
    const uint64_t idle_end = board_.options_.idle_limit >= UINT64_MAX - last_io_ ? UINT64_MAX
                                                                           : last_io_ + board_.options_.idle_limit + 1;
    // While an exception is pending, every block looks: a mask the program
    // clears (CPSIE, MSR) is not seen otherwise; so does a receive interrupt
    // armed, for bytes that arrive on the line.
    const bool watching = board_.exceptions_.any_pending() || board_.serial_.receive_interrupt_armed();
    board_.core_.plan_check(std::min({stop_at_, idle_end, board_.scheduler_.next_deadline(), watching ? 0 : UINT64_MAX}));
}

// Why a call did not come back, or "" if it did.
std::string RunLoop::call_failure(const Core::Halt &halt) {
    if (halt.why == Core::Halt::Why::FAULT) {
        return halt.fault + " at pc " + hex_address(halt.fault_pc) + board_.where(halt.fault_pc);
    }
    if (board_.core_.pc() == Board::CALL_RETURN) {
        return "";
    }
    switch (pending_) {
    case Pending::INPUT_WAIT: return "it waits for console input that is not there";
    case Pending::OUTPUT_WAIT: return "it waits for the console output to be taken";
    case Pending::RESET: return "the chip resets: " + pending_reason_;
    case Pending::LOCKUP: name_declared_lockup(); return board_.lockup_reason();
    default: return "stopped at pc " + hex_address(board_.core_.pc()) + board_.where(board_.core_.pc());
    }
}

Board::Return RunLoop::run_routine(uint32_t address, std::span<const uint32_t> args) {
    // The run's own state is put back too, so that a call that fails
    // leaves nothing behind for the next run.
    Core::Snapshot saved(board_.core_);
    const Pending pending = pending_;
    const std::optional<Lockup> lockup = board_.lockup_;
    const uint64_t stop_at = stop_at_;
    const uint32_t next_pc = board_.next_pc_;
    const std::optional<int> exit_status = board_.exit_status_;
    auto argument = CoreRegister::R0;
    for (uint32_t arg : args) {
        board_.core_.set_reg(argument, arg);
        argument = static_cast<CoreRegister>(static_cast<unsigned>(argument) + 1);
    }
    board_.core_.set_reg(CoreRegister::SP, (board_.core_.sp() - CALL_STACK_GAP) & ~7u);
    board_.core_.set_reg(CoreRegister::LR, Board::CALL_RETURN | 1);
    pending_ = Pending::NONE;
    board_.lockup_.reset();
    stop_at_ = UINT64_MAX;
    plan_next_check();
    Core::Halt halt = board_.core_.run(address, Board::CALL_RETURN);
    // A routine's semihosting calls are served as in a run; its exit is
    // no return.
    std::optional<int> exited;
    while (halt.why == Core::Halt::Why::FAULT) {
        auto served = board_.serve_breakpoint(halt);
        if (!served) break;
        if (served->next == Board::Breakpoint::Next::EXIT) {
            exited = served->exit_status;
            break;
        }
        halt = board_.core_.run(board_.next_pc_, Board::CALL_RETURN);
    }
    uint32_t result = board_.core_.reg(CoreRegister::R0);
    const std::string failure =
        exited ? "the program exited with status " + std::to_string(*exited) : call_failure(halt);
    saved.restore();
    board_.next_pc_ = next_pc;
    board_.exit_status_ = exit_status;
    pending_ = pending;
    board_.lockup_ = lockup;
    stop_at_ = stop_at;
    plan_next_check();
    return {result, failure};
}

}  // namespace vboard
