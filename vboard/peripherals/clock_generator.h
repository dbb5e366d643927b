// Clock and reset generator: oscillator and PLL start-up, master clock
// selection and the bus prescalers.
#pragma once

#include <functional>

#include "peripheral.h"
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
    static constexpr uint32_t SCM_SUB_OSC = 0x08;
    static constexpr uint32_t SCM_PLL = 0x10;
    static constexpr uint32_t SCM_CLOCK_FIELD = 0xE0;  // master clock select / current
    static constexpr unsigned SCM_CLOCK_SHIFT = 5;

    static constexpr uint32_t HIGH_SPEED_CR_HZ = 4'000'000;
    static constexpr uint32_t LOW_SPEED_CR_HZ = 100'000;

    explicit ClockGenerator(uint32_t crystal_hz);
    // The board time the oscillators settle in, and the board that lets it
    // pass while the firmware waits for them. Without it time stands at 0.
    void keep_time(const Scheduler &time, BoardControl &board) {
        time_ = &time;
        board_ = &board;
    }
    // The stabilisation waits as CSW_TMR and PSW_TMR set them now.
    uint64_t main_osc_wait_ns() const;
    uint64_t pll_wait_ns() const;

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

    static constexpr uint64_t NEVER_NS = UINT64_MAX;

    void declare_registers();
    uint64_t now_ns() const;
    uint64_t pll_ready_ns() const;
    uint64_t next_ready_ns(uint64_t now) const;
    uint32_t status() const;
    uint32_t poll_status();
    void wait_for_clock();
    void write_control(uint32_t value);
    uint32_t held(uint32_t offset) const { return at_offset(offset).value(); }

    uint32_t crystal_hz_;
    const Scheduler *time_ = nullptr;
    BoardControl *board_ = nullptr;
    // SCM_CTL as last written, to tell a source switched on from one left on.
    uint32_t control_ = 0;
    uint32_t current_ = 0;  // the master clock's source, as SCM_STR's RCM shows it
    // When each source settles: NEVER_NS while it is off. The PLL's wait
    // starts once both it and its input, the main oscillator, run.
    uint64_t main_osc_ready_ns_ = NEVER_NS;
    uint64_t pll_on_ns_ = NEVER_NS;
    uint64_t pll_wait_ns_ = 0;
    void own_state(StateVisitor &visitor) override {
        visitor.field("control", control_);
        visitor.field("master clock source", current_);
        visitor.field("main oscillator ready", main_osc_ready_ns_);
        visitor.field("PLL on", pll_on_ns_);
        visitor.field("PLL wait", pll_wait_ns_);
    }
    std::function<void(uint64_t)> notify_;
};

}  // namespace vboard
