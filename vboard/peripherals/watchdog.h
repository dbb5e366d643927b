// Hardware watchdog: runs from reset and resets the chip unless the firmware
// unlocks and stops it in time.
#pragma once

#include "peripheral.h"

namespace vboard {

class HardwareWatchdog : public Peripheral {
public:
    static constexpr uint32_t BASE = 0x40011000;
    static constexpr uint32_t WDG_LDR = 0x000;
    static constexpr uint32_t WDG_CTL = 0x008;
    static constexpr uint32_t WDG_LCK = 0xC00;
    static constexpr uint32_t UNLOCK_KEY = 0x1ACCE551;
    static constexpr uint32_t CONTROL_KEY = ~UNLOCK_KEY;  // second write, for WDG_CTL
    static constexpr uint32_t CTL_INTEN = 0x01;           // counting; off stops the watchdog

    // From reset the counter runs off the 100 kHz low-speed CR from 0xFFFF
    // and resets the chip at its second underflow; the core meanwhile runs
    // at about one instruction per cycle of the 4 MHz high-speed CR.
    static constexpr uint64_t TIMEOUT_INSTRUCTIONS = 2ull * 0x10000 * (4'000'000 / 100'000);

    explicit HardwareWatchdog(BoardControl &board) : board_(board) { reset(); }

    uint32_t base() const override { return BASE; }
    uint32_t size() const override { return 0x1000; }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override { return read(offset, width); }  // reads change nothing
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;

    bool running() const { return running_; }
    // Called by the board as time passes.
    void check_timeout();

private:
    enum class Lock { LOCKED, REGISTERS_OPEN, CONTROL_OPEN };

    BoardControl &board_;
    Lock lock_ = Lock::LOCKED;
    bool running_ = true;
    uint32_t control_ = 0x03;  // interrupt and reset enabled
};

}  // namespace vboard
