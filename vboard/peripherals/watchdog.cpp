#include "watchdog.h"

namespace vboard {

void HardwareWatchdog::reset() {
    lock_ = Lock::LOCKED;
    running_ = true;
    control_ = 0x03;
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
    }
    // Any write to the unlocked registers locks them again.
    if (lock_ != Lock::LOCKED) {
        lock_ = Lock::LOCKED;
    }
}

void HardwareWatchdog::check_timeout() {
    if (running_ && board_.instructions_since_reset() >= TIMEOUT_INSTRUCTIONS) {
        board_.request_reset("hardware watchdog timeout");
    }
}

}  // namespace vboard
