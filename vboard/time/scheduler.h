// Board time and the deadlines in it. The core's clock is the instruction
// count, one instruction a cycle; models ask to be woken at a count and the
// run loop stops there. In realtime board time also has a wall-clock
// reading in nanoseconds, and the run loop (never a model) waits for the
// wall clock when board time runs too far ahead of it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core.h"
#include "state_visitor.h"

namespace vboard {

// The rate board time runs at: the chip's master clock, which the firmware
// may change as it runs.
class MasterClock {
public:
    virtual uint64_t master_clock_hz() const = 0;

protected:
    ~MasterClock() = default;
};

class Scheduler {
public:
    using Action = std::function<void()>;
    static constexpr uint64_t NEVER = UINT64_MAX;
    // How far board time may run ahead of the wall clock before the run
    // loop waits; short, so that a wait's own overshoot stays small beside it.
    static constexpr uint64_t MAX_LEAD_NS = 5'000'000;

    Scheduler(const Core &core, const MasterClock &clock) : core_(core), clock_(clock) {}

    // Instructions executed: the board's clock.
    uint64_t now() const { return core_.instructions(); }
    // Runs action once now() reaches at; the id cancels it.
    unsigned schedule(uint64_t at, Action action);
    // Told of each deadline scheduled, so that the run loop looks again
    // at when it must next stop the core.
    void on_schedule(std::function<void()> listener) { on_schedule_ = std::move(listener); }
    void cancel(unsigned id);
    // The count a deadline is due at, for the model that keeps its id.
    uint64_t due_at(unsigned id) const;
    // Board time and the deadlines' counts and ids. Actions are the
    // models' own code: restoring leaves each deadline without one until
    // its model, restoring its own state, calls rebind() with the id it
    // kept; the board checks that none was left without (all_bound()).
    void state(StateVisitor &visitor);
    void rebind(unsigned id, Action action);
    bool all_bound() const;
    uint64_t next_deadline() const;
    // Runs every action that is due.
    void run_due();

    // Board time in nanoseconds, at the master clock's rate.
    uint64_t now_ns() const;
    // The core clock's present rate: cycles (instructions) per second.
    uint64_t core_hz() const { return clock_.master_clock_hz(); }
    void rebase_ns(uint64_t at);
    // The master clock changed: the time until now ran at the old rate.
    void clock_changed(uint64_t old_hz);
    // Lets board time pass at once, as when the firmware can only spin on a
    // flag until then. Returns whether the board is now ahead of the wall
    // clock by more than MAX_LEAD_NS, so that the run loop should wait.
    bool skip_to_ns(uint64_t when);
    // How long the wall clock needs to catch up with board time.
    uint64_t lead_ns() const;
    static uint64_t wall_ns();
    // The wall clock as board time keeps to it: without the time that a
    // debugger held the core, during which board time stood still.
    uint64_t wall_now_ns() const { return wall_ns() - held_ns_; }
    void hold_wall_clock();
    void release_wall_clock();

private:
    uint64_t ns_at(uint64_t core_hz) const;

    struct Deadline {
        uint64_t at;
        unsigned id;
        Action action;
        void state(StateVisitor &visitor) {
            visitor.field("at", at);
            visitor.field("id", id);
            if (visitor.restoring()) action = nullptr;
        }
    };

    const Core &core_;
    const MasterClock &clock_;
    std::vector<Deadline> deadlines_;
    std::function<void()> on_schedule_;
    unsigned next_id_ = 1;
    // Board time is time_base_ns_ plus the instructions since
    // time_base_instructions_ at one per cycle of the master clock.
    uint64_t time_base_ns_ = 0;
    uint64_t time_base_instructions_ = 0;
    uint64_t held_ns_ = 0;
    uint64_t hold_started_ns_ = 0;  // 0: not held
};

}  // namespace vboard
