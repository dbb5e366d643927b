#include "watchdog.h"

#include <algorithm>

namespace vboard {

HardwareWatchdog::HardwareWatchdog(BoardControl &board, Scheduler &scheduler)
    : RegisterBlock(0x1000), board_(board), scheduler_(scheduler) {
    using Mode = RegisterBlock::Mode;
    // Offsets and reset values from the family's peripheral manual
    // (hardware watchdog timer chapter).
    declare({"WDG_LDR", WDG_LDR, 4, Mode::READ_WRITE, LOAD_RESET, 0})
        .reads([this] { return load_; })
        .writes([this](uint32_t value) {
            if (!take_write()) return;
            load_ = value;
            restart_count();  // a new load value starts the count again from it
        });
    declare({"WDG_VLR", WDG_VLR, 4, Mode::READ_ONLY, LOAD_RESET}).reads([this] { return value(); });
    declare({"WDG_CTL", WDG_CTL, 1, Mode::READ_WRITE, CTL_INTEN | CTL_RESEN, 0})
        .reads([this] { return control_; })
        .writes([this](uint32_t value) { write_control(value); });
    declare({"WDG_ICL", WDG_ICL, 1, Mode::WRITE_ONLY}).writes([this](uint32_t) {
        // Feeding: the interrupt is cleared and the count starts again.
        if (!take_write()) return;
        raised_ = false;
        restart_count();
    });
    declare({"WDG_RIS", WDG_RIS, 1, Mode::READ_ONLY}).reads([this] { return raised_ ? 1u : 0u; });
    declare({"WDG_LCK", WDG_LCK, 4})
        .reads([this] { return lock_ == Lock::LOCKED ? 1u : 0u; })
        .writes([this](uint32_t value) { write_lock(value); });
    reset();
}

uint64_t HardwareWatchdog::ns_at(uint64_t core_hz) const {
    const auto cycles = static_cast<unsigned __int128>(scheduler_.now() - std::min(scheduler_.now(), time_cycles_));
    return time_ns_ + static_cast<uint64_t>(cycles * 1'000'000'000u / core_hz);
}

// The first cycle at which the watchdog's time has reached when_ns.
uint64_t HardwareWatchdog::cycles_at_ns(uint64_t when_ns) const {
    const uint64_t now = now_ns();
    if (when_ns <= now) return scheduler_.now();
    const auto cycles = static_cast<unsigned __int128>(when_ns - now) * scheduler_.core_hz();
    return scheduler_.now() + static_cast<uint64_t>((cycles + 999'999'999u) / 1'000'000'000u);
}

void HardwareWatchdog::clock_changed(uint64_t old_hz) {
    time_ns_ = ns_at(old_hz);
    time_cycles_ = scheduler_.now();
    arm();
}

void HardwareWatchdog::reset() {
    RegisterBlock::reset();
    lock_ = Lock::LOCKED;
    control_ = CTL_INTEN | CTL_RESEN;
    load_ = LOAD_RESET;
    raised_ = false;
    restart_count();
}

// Each period is the load value's counts down to 0 and one more to reload.
uint64_t HardwareWatchdog::underflow_ns() const {
    return counted_from_ns_ + (uint64_t{load_} + 1) * TICK_NS;
}

uint32_t HardwareWatchdog::value() const {
    if (!running()) return stopped_value_;
    const uint64_t ticks = (now_ns() - counted_from_ns_) / TICK_NS;
    return ticks >= load_ ? 0 : static_cast<uint32_t>(load_ - ticks);
}

void HardwareWatchdog::restart_count() {
    counted_from_ns_ = now_ns();
    stopped_value_ = load_;
    arm();
}

// A running watchdog has its next underflow in the scheduler, in core
// cycles at the master clock's present rate.
void HardwareWatchdog::arm() {
    if (pending_ != 0) {
        scheduler_.cancel(pending_);
        pending_ = 0;
    }
    if (!running()) return;
    pending_ = scheduler_.schedule(cycles_at_ns(underflow_ns()), [this] {
        pending_ = 0;
        underflow();
    });
}

void HardwareWatchdog::underflow() {
    if (raised_ && (control_ & CTL_RESEN)) {
        board_.request_reset(ResetCause::HARDWARE_WATCHDOG, "hardware watchdog timeout");
        return;
    }
    // The NMI comes as the interrupt is raised; until WDG_ICL clears it,
    // later underflows raise nothing new.
    const bool rising = !raised_;
    raised_ = true;
    if (rising && on_interrupt_) on_interrupt_();
    // Reloaded from where the period ended, not from when it was noticed.
    counted_from_ns_ = underflow_ns();
    arm();
}

uint64_t HardwareWatchdog::next_event() const {
    if (running() && !raised_ && on_interrupt_) return cycles_at_ns(underflow_ns());
    return reset_time();
}

uint64_t HardwareWatchdog::reset_time() const {
    if (!running() || !(control_ & CTL_RESEN)) return Scheduler::NEVER;
    const uint64_t reset_ns = raised_ ? underflow_ns() : underflow_ns() + (uint64_t{load_} + 1) * TICK_NS;
    return cycles_at_ns(reset_ns);
}

void HardwareWatchdog::write_lock(uint32_t value) {
    if (value == UNLOCK_KEY) {
        lock_ = Lock::REGISTERS_OPEN;
    } else if (value == CONTROL_KEY && lock_ == Lock::REGISTERS_OPEN) {
        lock_ = Lock::CONTROL_OPEN;
    } else {
        lock_ = Lock::LOCKED;
    }
}

// A write reaches the registers only unlocked, and locks them again.
bool HardwareWatchdog::take_write() {
    const bool open = lock_ != Lock::LOCKED;
    lock_ = Lock::LOCKED;
    return open;
}

void HardwareWatchdog::write_control(uint32_t written) {
    if (lock_ != Lock::CONTROL_OPEN) {
        return;  // locked: the write is ignored
    }
    lock_ = Lock::LOCKED;
    const bool was_running = running();
    const uint32_t count = value();
    control_ = written & (CTL_INTEN | CTL_RESEN);
    if (!running()) {
        stopped_value_ = count;  // stopped, the count stands
        arm();
    } else if (!was_running) {
        restart_count();  // started again, from the load value
    } else {
        arm();
    }
}

}  // namespace vboard
