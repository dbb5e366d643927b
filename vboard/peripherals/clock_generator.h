// Clock and reset generator: oscillator and PLL start-up, master clock
// selection and the bus prescalers.
#pragma once

#include <functional>

#include "registers.h"
#include "scheduler.h"

namespace vboard {

class ClockGenerator : public RegisterBlock, public MasterClock {
public:
    static constexpr uint32_t SCM_CTL = 0x000;
    static constexpr uint32_t SCM_STR = 0x004;
    static constexpr uint32_t STB_CTL = 0x008;  // standby mode control
    static constexpr uint32_t RST_STR = 0x00C;  // reset cause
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
    static constexpr uint32_t DBWDT_CTL = 0x054;  // watchdogs held while a debugger halts the core

    static constexpr uint32_t SCM_MAIN_OSC = 0x02;  // enable in SCM_CTL, ready in SCM_STR
    static constexpr uint32_t SCM_PLL = 0x10;
    static constexpr uint32_t SCM_CLOCK_FIELD = 0xE0;  // master clock select / current
    static constexpr unsigned SCM_CLOCK_SHIFT = 5;

    // Status polls that the main oscillator and the PLL each take to settle.
    static constexpr unsigned SETTLE_POLLS = 3;
    static constexpr uint32_t HIGH_SPEED_CR_HZ = 4'000'000;

    explicit ClockGenerator(uint32_t crystal_hz);

    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // Everything but RST_STR, which keeps the causes not yet read.
    void reset() override;
    // The cause of the reset just made, in RST_STR: a power-on clears the
    // others, the rest add to what the firmware has not read yet.
    void record_reset(ResetCause cause);

    // RST_STR's bits, from the family's peripheral manual (clock generation,
    // reset cause register).
    static constexpr uint32_t RST_PONR = 1u << 0;  // power-on
    static constexpr uint32_t RST_INITX = 1u << 1;  // the reset pin
    static constexpr uint32_t RST_HWDT = 1u << 5;  // hardware watchdog
    static constexpr uint32_t RST_SRST = 1u << 8;  // software reset (SYSRESETREQ)

    uint32_t crystal_hz() const { return crystal_hz_; }
    uint64_t master_clock_hz() const override;
    uint64_t apb2_clock_hz() const;
    // Told the master clock's old rate whenever a write or a reset changes
    // it, so that board time up to then is kept at that rate.
    void on_master_clock_change(std::function<void(uint64_t old_hz)> notify) { notify_ = std::move(notify); }

private:
    void changed_from(uint64_t old_hz) const;

    void declare_registers();
    uint32_t status() const;
    uint32_t poll_status();
    void write_control(uint32_t value);
    uint32_t held(uint32_t offset) const { return at_offset(offset).value(); }

    uint32_t crystal_hz_;
    unsigned main_osc_polls_ = 0;
    unsigned pll_polls_ = 0;
    void own_state(StateVisitor &visitor) override {
        visitor.field("main oscillator polls", main_osc_polls_);
        visitor.field("PLL polls", pll_polls_);
    }
    std::function<void(uint64_t)> notify_;
};

}  // namespace vboard
