/*
 * Keeps actions due at instruction counts and turns those counts into nanoseconds. schedule() adds
 * a deadline and tells the listener, next_deadline() gives the earliest count, and run_due()
 * removes and runs what has come due. Nanoseconds are a base plus the instructions since it, so a
 * rate change or a skip moves the base and leaves the deadlines' counts alone.
 */
#include "scheduler.h"

#include <algorithm>
#include <chrono>

namespace vboard {

unsigned Scheduler::schedule(uint64_t at, Action action) {
    deadlines_.push_back({at, next_id_, std::move(action)});
    if (on_schedule_) on_schedule_();
    return next_id_++;
}

void Scheduler::cancel(unsigned id) {
    std::erase_if(deadlines_, [id](const Deadline &deadline) { return deadline.id == id; });
}

uint64_t Scheduler::due_at(unsigned id) const {
    for (const Deadline &deadline : deadlines_) {
        if (deadline.id == id) return deadline.at;
    }
    return NEVER;
}

// The wall clock's hold is the host's, not the board's: it stays.
void Scheduler::state(StateVisitor &visitor) {
    visitor.begin_part("scheduler");
    visitor.field("deadlines", deadlines_);
    visitor.field("next id", next_id_);
    visitor.field("time base ns", time_base_ns_);
    visitor.field("time base instructions", time_base_instructions_);
    visitor.end_part();
    // Restoring replaces the deadlines without going through schedule(), so the listener has to be
    // told here.
    if (visitor.restoring() && on_schedule_) on_schedule_();
}

void Scheduler::rebind(unsigned id, Action action) {
    for (Deadline &deadline : deadlines_) {
        if (deadline.id == id) deadline.action = std::move(action);
    }
}

bool Scheduler::all_bound() const {
    return std::all_of(deadlines_.begin(), deadlines_.end(), [](const Deadline &deadline) {
        return static_cast<bool>(deadline.action);
    });
}

uint64_t Scheduler::next_deadline() const {
    uint64_t next = NEVER;
    for (const Deadline &deadline : deadlines_) next = std::min(next, deadline.at);
    return next;
}

void Scheduler::run_due() {
    // Taken off first: an action may schedule again.
    std::vector<Deadline> due;
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        if (it->at <= now()) {
            due.push_back(std::move(*it));
            it = deadlines_.erase(it);
        } else {
            ++it;
        }
    }
    // Actions run in the order they were scheduled, not by due count; one they add waits for the
    // next call, even if already due.
    for (Deadline &deadline : due) deadline.action();
}

uint64_t Scheduler::now_ns() const { return ns_at(clock_.master_clock_hz()); }

// Fixes the time so far at the old rate; otherwise now_ns() would recompute past instructions at
// the new one.
void Scheduler::clock_changed(uint64_t old_hz) { rebase_ns(ns_at(old_hz)); }

uint64_t Scheduler::ns_at(uint64_t core_hz) const {
    // A stop takes back the rest of a block that did not run, so the count
    // may fall a little below the base that a model set inside that block.
    uint64_t since = now() > time_base_instructions_ ? now() - time_base_instructions_ : 0;
    // In 64 bits the product would overflow after about 18.4 billion instructions, some 184 s at
    // 100 MHz.
    auto cycles = static_cast<unsigned __int128>(since);
    return time_base_ns_ + static_cast<uint64_t>(cycles * 1'000'000'000u / core_hz);
}

void Scheduler::rebase_ns(uint64_t at) {
    time_base_ns_ = at;
    time_base_instructions_ = now();
}

// Time only moves forward here: a moment already past leaves the base as it is.
bool Scheduler::skip_to_ns(uint64_t when) {
    if (when > now_ns()) {
        rebase_ns(when);
    }
    return lead_ns() > MAX_LEAD_NS;
}

void Scheduler::hold_wall_clock() {
    // A second hold keeps the first one's start, so the whole pause is counted once.
    if (hold_started_ns_ == 0) hold_started_ns_ = wall_ns();
}

void Scheduler::release_wall_clock() {
    if (hold_started_ns_ == 0) return;
    held_ns_ += wall_ns() - hold_started_ns_;
    hold_started_ns_ = 0;
}

uint64_t Scheduler::lead_ns() const {
    uint64_t board = now_ns(), wall = wall_now_ns();
    return board > wall ? board - wall : 0;
}

uint64_t Scheduler::wall_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace vboard
