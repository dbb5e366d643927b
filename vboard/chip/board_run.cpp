// The board's run loop: runs the core until the firmware waits for input,
// the budget is spent, a stop is requested or the core locks up; resets the
// chip when it asks; keeps board time in step with the wall clock in
// realtime; and looks at the deadlines when the core reaches them.
#include <algorithm>
#include <chrono>
#include <thread>

#include "board.h"

namespace vboard {

namespace {

// A wait for the wall clock looks at stop requests this often.
constexpr uint64_t WAIT_SLICE_NS = 2'000'000;
// Below the stack pointer as a routine's call finds it, so that the
// routine's frame does not overwrite what the interrupted code keeps there.
constexpr uint32_t CALL_STACK_GAP = 0x400;

}  // namespace

void Board::stop_for(Pending pending) {
    // A lockup outranks anything else that asked to stop in the same block.
    if (pending_ != Pending::LOCKUP) {
        pending_ = pending;
    }
    core_.stop();
}

void Board::stop_for_input() {
    stop_for(Pending::INPUT_WAIT);
}

void Board::stop_for_output() {
    stop_for(Pending::OUTPUT_WAIT);
}

// Named with the pc once the core has stopped: inside the access that found
// the lockup, the engine's pc is not yet the firmware's.
void Board::declare_lockup(const char *why) {
    declared_lockup_ = why;
    stop_for(Pending::LOCKUP);
}

void Board::name_declared_lockup() {
    if (!lockup_ && declared_lockup_) lock_up(Lockup::Cause::MODEL, declared_lockup_, core_.pc());
    declared_lockup_ = nullptr;
}

void Board::request_reset(ResetCause cause, const char *why) {
    pending_reason_ = why;
    pending_cause_ = cause;
    stop_for(Pending::RESET);
}

// A stop inside an access would run the access again when the core goes
// on, so the wait starts at the next block.
void Board::pace() {
    pace_due_ = true;
    core_.plan_check(0);
}

Board::Stop Board::run(uint64_t max_instructions) {
    Stop stop = run_core(max_instructions, false);
    line_.flush();
    if (flash_.take_changes() && flash_listener_) flash_listener_();
    if (run_end_listener_) run_end_listener_();
    return stop;
}

Board::Stop Board::run_exact(uint64_t count) {
    Stop stop = run_core(count, true);
    line_.flush();
    return stop;
}

Board::Stop Board::run_core(uint64_t max_instructions, bool exact) {
    if (lockup_) {
        return Stop::LOCKUP;
    }
    // An exact run is counted by the engine, step by step.
    stop_at_ = exact || max_instructions == UINT64_MAX ? UINT64_MAX : core_.instructions() + max_instructions;
    plan_next_check();
    if (options_.realtime && (waiting_for_input_ || !time_started_)) {
        // While the firmware waited for input, the time that passed was the
        // wall clock's.
        scheduler_.rebase_ns(std::max(scheduler_.now_ns(), scheduler_.wall_now_ns()));
        line_.resume(scheduler_.now_ns());
        time_started_ = true;
    }
    waiting_for_input_ = false;
    for (;;) {
        pending_ = Pending::NONE;
        Core::Halt halt = core_.run(next_pc_, CALL_RETURN, exact ? max_instructions : 0);
        next_pc_ = core_.pc();
        if (halt.why == Core::Halt::Why::DEBUG) {
            debug_hit_ = halt.hit;
            return Stop::DEBUG;
        }
        if (halt.why == Core::Halt::Why::FAULT) {
            if (auto served = serve_breakpoint(halt)) {
                if (served->next == Breakpoint::Next::EXIT) return Stop::EXIT;
                // A step that ran the BKPT is done.
                if (exact) return Stop::LIMIT;
                continue;
            }
            lock_up(Lockup::Cause::FAULT, halt.fault, halt.fault_pc, halt.status);
            return Stop::LOCKUP;
        }
        const bool paced = pace_due_;
        if (halt.why == Core::Halt::Why::REQUESTED || (paced && !wait_for_wall_clock())) {
            core_.clear_stop_request();
            return Stop::REQUESTED;
        }
        switch (pending_) {
        case Pending::INPUT_WAIT:
            waiting_for_input_ = true;
            return Stop::INPUT_WAIT;
        case Pending::OUTPUT_WAIT: return Stop::OUTPUT_WAIT;
        case Pending::LIMIT: return Stop::LIMIT;
        case Pending::LOCKUP:
            name_declared_lockup();
            return Stop::LOCKUP;
        case Pending::RESET:
            notice("reset: " + pending_reason_);
            if (resets_in_a_loop()) {
                lock_up(Lockup::Cause::WATCHDOG_RESETS,
                        "the watchdog has reset the chip " + std::to_string(quiet_resets_) +
                            " times with no console traffic between the resets",
                        next_pc_);
                return Stop::LOCKUP;
            }
            restart(pending_cause_);
            if (stop_at_chip_reset_) return Stop::CHIP_RESET;
            continue;
        case Pending::NONE:
            if (exact && next_pc_ != CALL_RETURN) return Stop::LIMIT;
            if (paced) continue;
            lock_up(Lockup::Cause::CALL_RETURN, "execution reached the board's call return address", next_pc_);
            return Stop::LOCKUP;
        }
    }
}

bool Board::resets_in_a_loop() {
    const SerialLine::Counters &counters = line_.counters();
    uint64_t traffic = counters.sent + counters.received;
    quiet_resets_ = traffic == traffic_at_reset_ ? quiet_resets_ + 1 : 0;
    traffic_at_reset_ = traffic;
    return quiet_resets_ >= QUIET_RESET_LIMIT;
}

// Realtime: board time ran ahead; the wall clock catches up, in short
// sleeps so that a stop request ends the wait. False if one did.
bool Board::wait_for_wall_clock() {
    pace_due_ = false;
    for (uint64_t lead; (lead = scheduler_.lead_ns()) > 0;) {
        if (core_.stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(lead, WAIT_SLICE_NS)));
    }
    return !core_.stop_requested();
}

uint64_t Board::next_wake() const {
    return watchdog_.next_event();
}

// Asleep, the core passes board time to the next wake-up and the deadlines
// due by then are looked at, so that a watchdog's reset comes when the chip
// would have it.
bool Board::sleep(uint32_t address) {
    const uint64_t wake = next_wake();
    if (wake == Scheduler::NEVER) return false;
    core_.idle_until(wake);
    // The deadlines up to the wake-up, one after the other: a watchdog's
    // first underflow comes before the reset it leads to.
    while (pending_ == Pending::NONE && scheduler_.next_deadline() <= scheduler_.now()) scheduler_.run_due();
    check(address, false);
    return true;
}

// A branch to itself spins until something else changes the program's
// course; where nothing can, it is locked up.
void Board::check(uint32_t address, bool endless) {
    if (endless && next_wake() != Scheduler::NEVER) {
        core_.idle_until(next_wake());
        endless = false;
    }
    if (endless) {
        lock_up(Lockup::Cause::ENDLESS_LOOP, "endless loop", address);
        stop_for(Pending::LOCKUP);
    } else if (core_.instructions() - last_io_ > options_.idle_limit) {
        lock_up(Lockup::Cause::NO_PERIPHERAL_ACCESS,
                "no peripheral access for " + std::to_string(options_.idle_limit) + " instructions", address);
        stop_for(Pending::LOCKUP);
    } else if (core_.instructions() >= stop_at_) {
        stop_for(Pending::LIMIT);
    } else if (scheduler_.next_deadline() <= scheduler_.now()) {
        scheduler_.run_due();
    }
    plan_next_check();
    if (pace_due_) {
        core_.stop();
    }
}

// The earliest instruction count at which a block needs a closer look: the
// end of run()'s budget, the idle limit, or the next deadline of a model.
// Peripheral accesses move the idle limit later; a check that comes early
// just plans again.
void Board::plan_next_check() {
    // A limit near the counter's end means no limit, rather than one that
    // wraps round and has every block checked.
    const uint64_t idle_end = options_.idle_limit >= UINT64_MAX - last_io_ ? UINT64_MAX
                                                                           : last_io_ + options_.idle_limit + 1;
    core_.plan_check(std::min({stop_at_, idle_end, scheduler_.next_deadline()}));
}

// Why a call did not come back, or "" if it did.
std::string Board::call_failure(const Core::Halt &halt) {
    if (halt.why == Core::Halt::Why::FAULT) {
        return halt.fault + " at pc " + hex_address(halt.fault_pc) + where(halt.fault_pc);
    }
    if (core_.pc() == CALL_RETURN) {
        return "";
    }
    switch (pending_) {
    case Pending::INPUT_WAIT: return "it waits for console input that is not there";
    case Pending::OUTPUT_WAIT: return "it waits for the console output to be taken";
    case Pending::RESET: return "the chip resets: " + pending_reason_;
    case Pending::LOCKUP: name_declared_lockup(); return lockup_reason();
    default: return "stopped at pc " + hex_address(core_.pc()) + where(core_.pc());
    }
}

Board::Return Board::run_routine(uint32_t address, std::span<const uint32_t> args) {
    // The run's own state is put back too, so that a call that fails
    // leaves nothing behind for the next run.
    Core::Snapshot saved(core_);
    const Pending pending = pending_;
    const std::optional<Lockup> lockup = lockup_;
    const uint64_t stop_at = stop_at_;
    const uint32_t next_pc = next_pc_;
    const std::optional<int> exit_status = exit_status_;
    auto argument = CoreRegister::R0;
    for (uint32_t arg : args) {
        core_.set_reg(argument, arg);
        argument = static_cast<CoreRegister>(static_cast<unsigned>(argument) + 1);
    }
    core_.set_reg(CoreRegister::SP, (core_.sp() - CALL_STACK_GAP) & ~7u);
    core_.set_reg(CoreRegister::LR, CALL_RETURN | 1);
    pending_ = Pending::NONE;
    lockup_.reset();
    stop_at_ = UINT64_MAX;
    plan_next_check();
    Core::Halt halt = core_.run(address, CALL_RETURN);
    // A routine's semihosting calls are served as in a run; its exit is
    // no return.
    std::optional<int> exited;
    while (halt.why == Core::Halt::Why::FAULT) {
        auto served = serve_breakpoint(halt);
        if (!served) break;
        if (served->next == Breakpoint::Next::EXIT) {
            exited = served->exit_status;
            break;
        }
        halt = core_.run(next_pc_, CALL_RETURN);
    }
    uint32_t result = core_.reg(CoreRegister::R0);
    const std::string failure =
        exited ? "the program exited with status " + std::to_string(*exited) : call_failure(halt);
    saved.restore();
    next_pc_ = next_pc;
    exit_status_ = exit_status;
    pending_ = pending;
    lockup_ = lockup;
    stop_at_ = stop_at;
    plan_next_check();
    return {result, failure};
}

}  // namespace vboard
