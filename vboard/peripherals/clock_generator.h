// Clock and reset generator: oscillator and PLL start-up, master clock
// selection and the bus prescalers.
#pragma once

#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace vboard {

class ClockGenerator : public Peripheral, public MasterClock {
public:
    static constexpr uint32_t SCM_CTL = 0x000;
    static constexpr uint32_t SCM_STR = 0x004;
    static constexpr uint32_t BSC_PSR = 0x010;
    static constexpr uint32_t APBC0_PSR = 0x014;
    static constexpr uint32_t APBC1_PSR = 0x018;
    static constexpr uint32_t APBC2_PSR = 0x01C;
    static constexpr uint32_t SWC_PSR = 0x020;
    static constexpr uint32_t TTC_PSR = 0x028;
    static constexpr uint32_t CSW_TMR = 0x030;
    static constexpr uint32_t PSW_TMR = 0x034;
    static constexpr uint32_t PLL_CTL1 = 0x038;
    static constexpr uint32_t PLL_CTL2 = 0x03C;

    static constexpr uint32_t SCM_MAIN_OSC = 0x02;  // enable in SCM_CTL, ready in SCM_STR
    static constexpr uint32_t SCM_PLL = 0x10;
    static constexpr uint32_t SCM_CLOCK_FIELD = 0xE0;  // master clock select / current
    static constexpr unsigned SCM_CLOCK_SHIFT = 5;

    // Status polls that the main oscillator and the PLL each take to settle.
    static constexpr unsigned SETTLE_POLLS = 3;
    static constexpr uint32_t HIGH_SPEED_CR_HZ = 4'000'000;

    explicit ClockGenerator(uint32_t crystal_hz);

    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    std::string register_name(uint32_t offset, bool write) const override;

    uint32_t crystal_hz() const { return crystal_hz_; }
    uint64_t master_clock_hz() const override;
    uint64_t apb2_clock_hz() const;
    // Told the master clock's old rate whenever a write or a reset changes
    // it, so that board time up to then is kept at that rate.
    void on_master_clock_change(std::function<void(uint64_t old_hz)> notify) { notify_ = std::move(notify); }

private:
    void changed_from(uint64_t old_hz) const;

    uint32_t status() const;

    uint32_t crystal_hz_;
    RegisterBytes<0x100> registers_;
    unsigned main_osc_polls_ = 0;
    unsigned pll_polls_ = 0;
    std::function<void(uint64_t)> notify_;
};

}  // namespace vboard
