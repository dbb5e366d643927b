#include "systick.h"

namespace vboard {

SysTick::SysTick(Scheduler &time) : RegisterBlock(0x10), time_(time) {
    using Mode = RegisterBlock::Mode;
    // The count so far is taken at the old settings before a write to the
    // control or the reload changes them, so these two hold their values
    // by hand.
    declare({"SYST_CSR", SYST_CSR, 4, Mode::READ_WRITE, CSR_CLKSOURCE, 0})
        .reads([this] { return read_control(true); })
        .peeks([this] { return read_control(false); })
        .writes([this](uint32_t value) {
            // The count freezes while disabled and goes on from there.
            const Count now = count_now();
            at_offset(SYST_CSR).set((value & (CSR_ENABLE | CSR_TICKINT)) | CSR_CLKSOURCE);
            start_wraps_ = now.wraps;
            start_value_ = now.value;
            started_at_ = time_.now();
            arm();
        });
    declare({"SYST_RVR", SYST_RVR, 4, Mode::READ_WRITE, 0, 0}).writes([this](uint32_t value) {
        // The reload is taken at the next wrap; the count so far stands.
        const Count now = count_now();
        at_offset(SYST_RVR).set(value & COUNTER_BITS);
        start_wraps_ = now.wraps;
        start_value_ = now.value;
        started_at_ = time_.now();
        arm();
    });
    declare({"SYST_CVR", SYST_CVR, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return count_now().value; })
        .writes([this](uint32_t) {
            // Any write clears the count and COUNTFLAG.
            restart_from(0);
            wraps_seen_ = start_wraps_;
            arm();
        });
    declare({"SYST_CALIB", SYST_CALIB, 4, Mode::READ_ONLY, CALIB_NOREF});
}

void SysTick::reset() {
    RegisterBlock::reset();
    started_at_ = time_.now();
    start_value_ = 0;
    start_wraps_ = wraps_seen_ = 0;
    arm();
}

// With TICKINT set, the next wrap pends the exception and arms the one
// after it; the count itself stays worked out from board time.
void SysTick::arm() {
    if (wrap_deadline_ != 0) {
        time_.cancel(wrap_deadline_);
        wrap_deadline_ = 0;
    }
    if (!(control() & CSR_TICKINT)) return;
    const uint64_t wrap = next_wrap();
    if (wrap == Scheduler::NEVER) return;
    wrap_deadline_ = time_.schedule(wrap, [this] {
        wrap_deadline_ = 0;
        if (on_interrupt_) on_interrupt_();
        arm();
    });
}

void SysTick::restart_from(uint32_t value) {
    start_wraps_ = count_now().wraps;
    start_value_ = value;
    started_at_ = time_.now();
}

// Counting down from start_value_: it reaches 0 after start_value_ cycles
// (a wrap, unless it started at 0), loads the reload on the next cycle, and
// from then on wraps every reload + 1 cycles. A reload of 0 stops it at 0.
SysTick::Count SysTick::count_now() const {
    if (!counting()) return {start_value_, start_wraps_};
    const uint64_t elapsed = time_.now() - started_at_;
    if (elapsed < start_value_) return {static_cast<uint32_t>(start_value_ - elapsed), start_wraps_};
    const uint64_t first = start_value_ != 0 ? 1 : 0;
    const uint64_t since_zero = elapsed - start_value_;
    if (reload() == 0) return {0, start_wraps_ + first};
    const uint64_t period = uint64_t{reload()} + 1;
    const uint64_t phase = since_zero % period;
    return {phase == 0 ? 0 : static_cast<uint32_t>(period - phase), start_wraps_ + first + since_zero / period};
}

uint64_t SysTick::next_wrap() const {
    if (!counting() || (reload() == 0 && count_now().value == 0)) return Scheduler::NEVER;
    const Count now = count_now();
    // The next wrap is when the count passes from 1 to 0.
    const uint64_t to_zero = now.value != 0 ? now.value : uint64_t{reload()} + 1;
    return time_.now() + to_zero;
}

uint32_t SysTick::read_control(bool clear) {
    const Count now = count_now();
    const uint32_t flag = now.wraps != wraps_seen_ ? CSR_COUNTFLAG : 0;
    if (clear) wraps_seen_ = now.wraps;
    return control() | flag;
}

}  // namespace vboard
