// Hardware watchdog: runs from reset off the low-speed CR oscillator and
// resets the chip unless the firmware feeds or stops it in time. It is the
// family's take on ARM's PrimeCell watchdog (SP805 TRM): a down counter
// loaded from WDG_LDR; at its first underflow it raises its interrupt
// (WDG_RIS) and reloads, at the second with the interrupt still raised it
// resets the chip. The registers take writes only after WDG_LCK is written
// with the key (WDG_CTL after a second, inverted key), and lock again after
// each write.
#pragma once

#include "registers.h"
#include "scheduler.h"

namespace vboard {

class HardwareWatchdog : public RegisterBlock {
public:
    static constexpr uint32_t WDG_LDR = 0x000;  // load value, a word
    static constexpr uint32_t WDG_VLR = 0x004;  // value: the count left, read only
    static constexpr uint32_t WDG_CTL = 0x008;  // control
    static constexpr uint32_t WDG_ICL = 0x00C;  // interrupt clear: feeds the watchdog
    static constexpr uint32_t WDG_RIS = 0x010;  // raw interrupt status
    static constexpr uint32_t WDG_LCK = 0xC00;  // lock, a word: written with the keys
    static constexpr uint32_t UNLOCK_KEY = 0x1ACCE551;
    static constexpr uint32_t CONTROL_KEY = ~UNLOCK_KEY;  // second write, for WDG_CTL
    static constexpr uint32_t CTL_INTEN = 0x01;           // INTEN: counting; off stops the watchdog
    static constexpr uint32_t CTL_RESEN = 0x02;           // RESEN: a second underflow resets the chip
    static constexpr uint32_t LOAD_RESET = 0xFFFF;
    // The low-speed CR oscillator: 100 kHz, a count each 10 us.
    static constexpr uint64_t TICK_NS = 10'000;

    HardwareWatchdog(BoardControl &board, Scheduler &scheduler);

    void reset() override;

    bool running() const { return control_ & CTL_INTEN; }
    // The board time (in core cycles) at which the watchdog next changes
    // the program's course: its interrupt at the first underflow, its reset
    // at the second; Scheduler::NEVER while it can do neither.
    uint64_t next_event() const;
    // Its interrupt, raised at the first underflow: the NMI on this family
    // (the family's device header gives the hardware watchdog no NVIC line;
    // the software watchdog has line 1).
    // The board time of the reset alone, or Scheduler::NEVER.
    uint64_t reset_time() const;
    void on_interrupt(std::function<void()> listener) { on_interrupt_ = std::move(listener); }
    // The master clock changed from old_hz: the time counted so far was at
    // that rate, and the underflow's deadline, kept in core cycles, is
    // worked out again.
    void clock_changed(uint64_t old_hz);

private:
    enum class Lock { LOCKED, REGISTERS_OPEN, CONTROL_OPEN };

    uint64_t now_ns() const { return ns_at(scheduler_.core_hz()); }
    uint64_t ns_at(uint64_t core_hz) const;
    uint64_t cycles_at_ns(uint64_t when_ns) const;
    uint32_t value() const;
    uint64_t underflow_ns() const;
    void restart_count();
    void arm();
    void underflow();
    void write_lock(uint32_t value);
    void write_control(uint32_t written);
    bool take_write();

    BoardControl &board_;
    Scheduler &scheduler_;
    std::function<void()> on_interrupt_;
    // The watchdog's own time in ns, from the core cycles at the master
    // clock's rate: time_ns_ at cycle time_cycles_. (Board time in realtime
    // also jumps to the wall clock across input waits; the watchdog does not
    // count those.)
    uint64_t time_ns_ = 0;
    uint64_t time_cycles_ = 0;
    // The count stood at load_ at counted_from_ns_.
    uint64_t counted_from_ns_ = 0;
    uint32_t load_ = LOAD_RESET;
    uint32_t stopped_value_ = LOAD_RESET;
    bool raised_ = false;  // the interrupt, WDG_RIS
    unsigned pending_ = 0;  // the scheduled underflow, 0 for none
    Lock lock_ = Lock::LOCKED;
    uint32_t control_ = CTL_INTEN | CTL_RESEN;
};

}  // namespace vboard
