#include "cycle_counter.h"

namespace vboard {

CycleCounter::CycleCounter(const Scheduler &time, std::function<bool()> trace_enabled)
    : RegisterBlock(0x1000), time_(time), trace_enabled_(std::move(trace_enabled)) {
    using Mode = RegisterBlock::Mode;
    // CYCCNTENA is the only control bit the model acts on; the count so far
    // is taken at the old setting before a write changes it.
    declare({"DWT_CTRL", DWT_CTRL, 4, Mode::READ_WRITE, CTRL_RESET, 0}).writes([this](uint32_t value) {
        const uint32_t now = count();
        at_offset(DWT_CTRL).set((at_offset(DWT_CTRL).value() & ~CTRL_CYCCNTENA) | (value & CTRL_CYCCNTENA));
        counting_ = value & CTRL_CYCCNTENA;
        restart(now);
    });
    declare({"DWT_CYCCNT", DWT_CYCCNT, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return count(); })
        .writes([this](uint32_t value) { restart(value); });
    for (uint32_t comparator = 0; comparator < 4; ++comparator) {
        const uint32_t at = 0x20 + 0x10 * comparator;
        const std::string n = std::to_string(comparator);
        declare({"DWT_COMP" + n, at, 4});
        declare({"DWT_MASK" + n, at + 4, 4, Mode::READ_WRITE, 0, 0x1F});
        declare({"DWT_FUNCTION" + n, at + 8, 4, Mode::READ_WRITE, 0, 0x0F});
    }
}

void CycleCounter::reset() {
    RegisterBlock::reset();
    counting_ = false;
    restart(0);
}

// TRCENA is read each time, as the system control space holds it.
bool CycleCounter::counting() const {
    return counting_ && trace_enabled_();
}

uint32_t CycleCounter::count() const {
    if (!counting()) return counted_;
    return counted_ + static_cast<uint32_t>(time_.now() - counted_at_);
}

void CycleCounter::restart(uint32_t from) {
    counted_ = from;
    counted_at_ = time_.now();
}

}  // namespace vboard
