#include "watchdog.h"

namespace vboard {

void HardwareWatchdog::reset() {
    lock_ = Lock::LOCKED;
    running_ = true;
    control_ = 0x03;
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

uint32_t HardwareWatchdog::read(uint32_t offset, unsigned) {
    switch (offset) {
    case WDG_LDR: return 0xFFFF;
    case WDG_CTL: return control_;
    case WDG_LCK: return lock_ == Lock::LOCKED ? 1 : 0;
    default: return 0;
    }
}

void HardwareWatchdog::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset == WDG_LCK && width == 4) {
        if (value == UNLOCK_KEY) {
            lock_ = Lock::REGISTERS_OPEN;
        } else if (value == CONTROL_KEY && lock_ == Lock::REGISTERS_OPEN) {
            lock_ = Lock::CONTROL_OPEN;
        } else {
            lock_ = Lock::LOCKED;
        }
        return;
    }
    if (offset == WDG_CTL) {
        if (lock_ != Lock::CONTROL_OPEN) {
            return;  // locked: the write is ignored
        }
        control_ = value & 0x03;
        running_ = (control_ & CTL_INTEN) != 0;
        arm();
    }
    // Any write to the unlocked registers locks them again.
    if (lock_ != Lock::LOCKED) {
        lock_ = Lock::LOCKED;
    }
}

}  // namespace vboard
