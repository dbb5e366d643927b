// The Cortex-M3's system timer: a 24-bit down counter on the core clock,
// reloaded from SYST_RVR as it passes 0, with COUNTFLAG set at each wrap
// and cleared by reading SYST_CSR or writing SYST_CVR (ARMv7-M ARM, B3.3).
// The count is worked out from board time when read, so a running timer
// costs nothing while the firmware does not look at it; only with TICKINT
// set is the next wrap a deadline, when the timer pends its exception.
#pragma once

#include "registers.h"
#include "scheduler.h"

namespace vboard {

class SysTick : public RegisterBlock {
public:
    // Offsets from the timer's own base, 0xE000E010.
    static constexpr uint32_t SYST_CSR = 0x0;
    static constexpr uint32_t SYST_RVR = 0x4;
    static constexpr uint32_t SYST_CVR = 0x8;
    static constexpr uint32_t SYST_CALIB = 0xC;
    static constexpr uint32_t CSR_ENABLE = 1u << 0;
    static constexpr uint32_t CSR_TICKINT = 1u << 1;
    static constexpr uint32_t CSR_CLKSOURCE = 1u << 2;
    static constexpr uint32_t CSR_COUNTFLAG = 1u << 16;
    static constexpr uint32_t COUNTER_BITS = 0x00FFFFFF;
    // No reference clock that SysTick could count instead of the core's
    // (NOREF), and no calibration value: the family's manual leaves TENMS 0.
    static constexpr uint32_t CALIB_NOREF = 1u << 31;

    explicit SysTick(Scheduler &time);

    void reset() override;
    // Called at each wrap while TICKINT is set: the exception is pending.
    void on_interrupt(std::function<void()> listener) { on_interrupt_ = std::move(listener); }
    bool counting() const { return control() & CSR_ENABLE; }
    bool interrupting() const { return counting() && (control() & CSR_TICKINT); }
    // The board time (in core cycles) of the next wrap, or Scheduler::NEVER.
    uint64_t next_wrap() const;

private:
    struct Count {
        uint32_t value;
        uint64_t wraps;  // since the count was started
    };
    uint32_t control() const { return at_offset(SYST_CSR).value(); }
    uint32_t reload() const { return at_offset(SYST_RVR).value(); }
    Count count_now() const;
    void restart_from(uint32_t value);
    uint32_t read_control(bool clear);
    void arm();

    Scheduler &time_;
    std::function<void()> on_interrupt_;
    unsigned wrap_deadline_ = 0;  // the scheduled wrap with TICKINT, 0 for none
    // The count stood at start_value_ at board time started_at_, and has
    // wrapped start_wraps_ times before then.
    uint64_t started_at_ = 0;
    uint32_t start_value_ = 0;
    uint64_t start_wraps_ = 0;
    uint64_t wraps_seen_ = 0;  // as of the last read of SYST_CSR
};

}  // namespace vboard
