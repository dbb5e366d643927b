/*
 * Holds enabled, pending, active and asserted as one bit per exception in 64-bit words. An
 * exception goes from pending to active in activate, and deactivate pends it again if its line is
 * still high. highest_pending and active_priority then give the two sides of the decision whether
 * to preempt; the comparison itself is not made here. Numbers from COUNT up have an empty mask, so
 * setting or clearing them changes nothing.
 */
#include "exception_state.h"

namespace vboard {

namespace {

bool configurable_fault(unsigned number) {
    return number >= ExceptionState::MEM_MANAGE && number <= ExceptionState::USAGE_FAULT;
}

}  // namespace

bool ExceptionState::enabled(unsigned number) const {
    if (number >= FIRST_LINE || configurable_fault(number)) return bit(enabled_, number);
    // Numbers 0 and 1 are never enabled.
    return number >= NMI && number < COUNT;
}

void ExceptionState::set_enabled(unsigned number, bool on) {
    if (on) {
        enabled_ |= mask(number);
    } else {
        enabled_ &= ~mask(number);
    }
}

void ExceptionState::pend(unsigned number) {
    pending_ |= mask(number);
}

// A line held high pends again at once: the peripheral still asks.
void ExceptionState::unpend(unsigned number) {
    pending_ &= ~mask(number);
    // An active line is left alone here, as deactivate pends it later.
    if (number >= FIRST_LINE && bit(asserted_, number) && !active(number)) pending_ |= mask(number);
}

void ExceptionState::activate(unsigned number) {
    pending_ &= ~mask(number);
    active_ |= mask(number);
}

void ExceptionState::deactivate(unsigned number) {
    active_ &= ~mask(number);
    if (bit(asserted_, number)) pending_ |= mask(number);
}

void ExceptionState::set_level(unsigned line, bool asserted) {
    const unsigned number = FIRST_LINE + line;
    if (line >= LINES) return;
    if (asserted) {
        asserted_ |= mask(number);
        if (!active(number)) pending_ |= mask(number);
    } else {
        asserted_ &= ~mask(number);
    }
}

int ExceptionState::priority(unsigned number) const {
    // Gives 1 to 3 the values -3 to -1, ahead of any settable priority.
    if (number >= 1 && number <= HARD_FAULT) return static_cast<int>(number) - 4;
    return number < COUNT ? priority_[number] : NO_PRIORITY;
}

void ExceptionState::set_priority(unsigned number, uint8_t value) {
    if (number > HARD_FAULT && number < COUNT) priority_[number] = value & PRIORITY_BITS;
}

// PRIGROUP n makes bits n..0 the subpriority (ARMv7-M ARM, B1.5.4).
int ExceptionState::group_priority(int priority) const {
    if (priority < 0 || priority >= NO_PRIORITY) return priority;
    // With group 4 the subgroup spans 2 << 4 = 32 values, so priority 0x50 (80) becomes 64.
    const int subgroup = 2 << priority_group_;
    return priority - priority % subgroup;
}

unsigned ExceptionState::highest_pending() const {
    unsigned best = 0;
    int best_priority = NO_PRIORITY + 1;
    for (uint64_t bits = pending_; bits != 0; bits &= bits - 1) {
        const auto number = static_cast<unsigned>(__builtin_ctzll(bits));
        if (!enabled(number)) continue;
        // Bits are scanned from the lowest number up, so the strict comparison leaves ties to the
        // lower number. Subpriority counts here, unlike in active_priority.
        if (priority(number) < best_priority) {
            best = number;
            best_priority = priority(number);
        }
    }
    return best;
}

int ExceptionState::active_priority() const {
    int lowest = NO_PRIORITY;
    for (uint64_t bits = active_; bits != 0; bits &= bits - 1) {
        const int value = group_priority(priority(static_cast<unsigned>(__builtin_ctzll(bits))));
        if (value < lowest) lowest = value;
    }
    return lowest;
}

}  // namespace vboard
