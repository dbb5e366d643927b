// The data watchpoint and trace unit's cycle counter: DWT_CYCCNT counts the
// core's cycles (one an instruction on this board) while DWT_CTRL.CYCCNTENA
// is set, and the debug monitor control's TRCENA lets the unit run
// (ARMv7-M ARM, C1.8.6 and C1.6.5). Its watchpoint comparators are the
// debugger's, not the firmware's: they hold what is written.
#pragma once

#include <functional>

#include "registers.h"
#include "scheduler.h"

namespace vboard {

class CycleCounter : public RegisterBlock {
public:
    static constexpr uint32_t DWT_CTRL = 0x000;
    static constexpr uint32_t DWT_CYCCNT = 0x004;
    static constexpr uint32_t CTRL_CYCCNTENA = 1u << 0;
    // Four comparators, and no trace packets, event counters or profiling
    // counters beside the cycle counter on this core (r2p1 TRM, 8.3).
    static constexpr uint32_t CTRL_RESET = 0x40000000;

    // trace_enabled: DEMCR.TRCENA, which the system control space holds.
    CycleCounter(const Scheduler &time, std::function<bool()> trace_enabled);

    void reset() override;

private:
    bool counting() const;
    uint32_t count() const;
    void restart(uint32_t from);

    const Scheduler &time_;
    std::function<bool()> trace_enabled_;
    uint32_t counted_ = 0;        // the count at counted_at_
    uint64_t counted_at_ = 0;     // board time in cycles
    bool counting_ = false;       // as of the last write that could change it
    void own_state(StateVisitor &visitor) override {
        visitor.field("counted", counted_);
        visitor.field("counted at", counted_at_);
        visitor.field("counting", counting_);
    }
};

}  // namespace vboard
