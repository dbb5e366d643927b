#include "watchdog.h"

namespace vboard {

HardwareWatchdog::HardwareWatchdog(BoardControl &board, Scheduler &scheduler)
    : RegisterBlock(0x1000), board_(board), scheduler_(scheduler) {
    define(WDG_LDR, 4, [] { return 0xFFFFu; }, [this](uint32_t) { relock(); });
    define(WDG_CTL, 1, [this] { return control_; }, [this](uint32_t value) { write_control(value); });
    define(WDG_LCK, 4, [this] { return lock_ == Lock::LOCKED ? 1u : 0u; },
           [this](uint32_t value) { write_lock(value); });
    reset();
}

void HardwareWatchdog::reset() {
    lock_ = Lock::LOCKED;
    running_ = true;
    control_ = CTL_INTEN | CTL_RESEN;
    timeout_at_ = scheduler_.now() + TIMEOUT_INSTRUCTIONS;
    arm();
}

// A running watchdog has its timeout in the scheduler, a stopped one none.
void HardwareWatchdog::arm() {
    if (pending_ != 0) {
        scheduler_.cancel(pending_);
        pending_ = 0;
    }
    if (running_) {
        pending_ = scheduler_.schedule(timeout_at_, [this] {
            pending_ = 0;
            board_.request_reset("hardware watchdog timeout");
        });
    }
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

void HardwareWatchdog::write_control(uint32_t value) {
    if (lock_ != Lock::CONTROL_OPEN) {
        return;  // locked: the write is ignored
    }
    control_ = value & (CTL_INTEN | CTL_RESEN);
    running_ = (control_ & CTL_INTEN) != 0;
    arm();
    relock();
}

// Any write to the unlocked registers locks them again.
void HardwareWatchdog::relock() {
    lock_ = Lock::LOCKED;
}

std::string HardwareWatchdog::register_name(uint32_t offset, bool) const {
    static constexpr RegisterName NAMES[] = {{WDG_LDR, 4, "WDG_LDR"}, {WDG_CTL, 1, "WDG_CTL"}, {WDG_LCK, 4, "WDG_LCK"}};
    return name_covering(NAMES, offset);
}

}  // namespace vboard
