#include "watchdog.h"

namespace vboard {

HardwareWatchdog::HardwareWatchdog(BoardControl &board, Scheduler &scheduler)
    : RegisterBlock(0x1000), board_(board), scheduler_(scheduler) {
    using Mode = RegisterBlock::Mode;
    // Offsets and reset values from the family's peripheral manual
    // (hardware watchdog timer chapter).
    declare({"WDG_LDR", WDG_LDR, 4, Mode::READ_WRITE, 0xFFFF}).reads([] { return 0xFFFFu; }).writes([this](uint32_t) {
        relock();
    });
    declare({"WDG_VLR", WDG_VLR, 4, Mode::READ_ONLY, 0xFFFF});
    declare({"WDG_CTL", WDG_CTL, 1, Mode::READ_WRITE, CTL_INTEN | CTL_RESEN})
        .reads([this] { return control_; })
        .writes([this](uint32_t value) { write_control(value); });
    declare({"WDG_ICL", WDG_ICL, 1, Mode::WRITE_ONLY});
    declare({"WDG_RIS", WDG_RIS, 1, Mode::READ_ONLY});
    declare({"WDG_LCK", WDG_LCK, 4})
        .reads([this] { return lock_ == Lock::LOCKED ? 1u : 0u; })
        .writes([this](uint32_t value) { write_lock(value); });
    reset();
}

void HardwareWatchdog::reset() {
    RegisterBlock::reset();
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
            board_.request_reset(ResetCause::HARDWARE_WATCHDOG, "hardware watchdog timeout");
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

}  // namespace vboard
