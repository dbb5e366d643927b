// Hardware watchdog: runs from reset and resets the chip unless the firmware
// unlocks and stops it in time.
#pragma once

#include "scheduler.h"
#include "registers.h"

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

    // From reset the counter runs off the 100 kHz low-speed CR from 0xFFFF
    // and resets the chip at its second underflow; the core meanwhile runs
    // at about one instruction per cycle of the 4 MHz high-speed CR.
    static constexpr uint64_t TIMEOUT_INSTRUCTIONS = 2ull * 0x10000 * (4'000'000 / 100'000);

    HardwareWatchdog(BoardControl &board, Scheduler &scheduler);

    void reset() override;

    bool running() const { return running_; }
    // When the watchdog next changes the program's course (its reset), or
    // Scheduler::NEVER while it is stopped.
    uint64_t next_event() const { return running_ ? timeout_at_ : Scheduler::NEVER; }

private:
    enum class Lock { LOCKED, REGISTERS_OPEN, CONTROL_OPEN };

    void arm();
    void write_lock(uint32_t value);
    void write_control(uint32_t value);
    void relock();

    BoardControl &board_;
    Scheduler &scheduler_;
    // The timeout counts from reset; stopping and starting again does not
    // move it.
    uint64_t timeout_at_ = 0;
    unsigned pending_ = 0;  // the scheduled timeout, 0 for none
    Lock lock_ = Lock::LOCKED;
    bool running_ = true;
    uint32_t control_ = CTL_INTEN | CTL_RESEN;
};

}  // namespace vboard
