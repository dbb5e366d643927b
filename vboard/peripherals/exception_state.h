// The NVIC's view of every exception: which are enabled, pending and
// active, their priorities, and the priority grouping. Exceptions are
// numbered as the vector table and IPSR number them: 2 NMI, 3 HardFault,
// 4..6 the configurable faults, 11 SVCall, 14 PendSV, 15 SysTick, 16 on
// the interrupt lines. Priorities and the rules for which exception is
// taken follow the ARMv7-M Architecture Reference Manual (B1.5.4 execution
// priority and priority grouping, B3.4 the NVIC). Everything is plain
// members, so that a snapshot of the board takes the whole state.
#pragma once

#include <cstdint>

namespace vboard {

class ExceptionState {
public:
    static constexpr unsigned NMI = 2;
    static constexpr unsigned HARD_FAULT = 3;
    static constexpr unsigned MEM_MANAGE = 4;
    static constexpr unsigned BUS_FAULT = 5;
    static constexpr unsigned USAGE_FAULT = 6;
    static constexpr unsigned SVCALL = 11;
    static constexpr unsigned DEBUG_MONITOR = 12;
    static constexpr unsigned PENDSV = 14;
    static constexpr unsigned SYSTICK = 15;
    static constexpr unsigned FIRST_LINE = 16;
    static constexpr unsigned LINES = 48;
    static constexpr unsigned COUNT = FIRST_LINE + LINES;
    // Above every priority a program can set: nothing active, no mask.
    static constexpr int NO_PRIORITY = 256;
    // The chip implements the upper 4 bits of each priority byte.
    static constexpr uint8_t PRIORITY_BITS = 0xF0;

    void reset() { *this = ExceptionState{}; }

    // Lines by their enable in the NVIC, the three configurable faults by
    // theirs in SHCSR; the others cannot be disabled.
    bool enabled(unsigned number) const;
    void set_enabled(unsigned number, bool on);
    bool pending(unsigned number) const { return bit(pending_, number); }
    bool active(unsigned number) const { return bit(active_, number); }
    void pend(unsigned number);
    void unpend(unsigned number);
    void activate(unsigned number);
    // A line still asserted pends again as its handler returns.
    void deactivate(unsigned number);
    // A peripheral's interrupt line: pending while asserted and not active.
    void set_level(unsigned line, bool asserted);
    // As software writes SHCSR's active bits: nothing else changes.
    void set_active(unsigned number, bool on) { active_ = on ? active_ | mask(number) : active_ & ~mask(number); }

    // Reset, NMI and HardFault have fixed priorities -3, -2 and -1.
    int priority(unsigned number) const;
    uint8_t priority_byte(unsigned number) const { return number < COUNT ? priority_[number] : 0; }
    void set_priority(unsigned number, uint8_t value);
    uint32_t priority_group() const { return priority_group_; }
    void set_priority_group(uint32_t group) { priority_group_ = group & 7; }
    // The group priority: the subpriority bits that PRIGROUP gives taken
    // off. Negative priorities are not grouped.
    int group_priority(int priority) const;

    // The pending and enabled exception taken next: the lowest priority
    // value, the lowest number among equals; 0 for none.
    unsigned highest_pending() const;
    // The lowest group priority among the active exceptions, or NO_PRIORITY.
    int active_priority() const;
    unsigned active_count() const { return static_cast<unsigned>(__builtin_popcountll(active_)); }
    bool any_line_pending() const { return (pending_ >> FIRST_LINE) != 0; }
    // The exception whose handler runs now, as IPSR holds it; 0 in thread mode.
    unsigned current() const { return current_; }
    void set_current(unsigned number) { current_ = number; }

    // Raw bits by exception number, for the NVIC's registers.
    uint64_t pending_bits() const { return pending_; }
    uint64_t active_bits() const { return active_; }
    uint64_t enabled_bits() const { return enabled_; }

private:
    static bool bit(uint64_t bits, unsigned number) { return number < COUNT && (bits >> number & 1); }
    static uint64_t mask(unsigned number) { return number < COUNT ? uint64_t{1} << number : 0; }

    uint64_t enabled_ = 0;
    uint64_t pending_ = 0;
    uint64_t active_ = 0;
    uint64_t asserted_ = 0;  // peripheral lines held high
    uint8_t priority_[COUNT] = {};
    uint32_t priority_group_ = 0;
    unsigned current_ = 0;
};

}  // namespace vboard
