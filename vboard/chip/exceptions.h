// Exceptions as the Cortex-M3 takes them, which the engine does not do on
// its own: entry with the 8-word frame, EXC_RETURN in lr and handler mode,
// return through EXC_RETURN, which exception preempts which, and faults
// taken to their handlers or escalated to HardFault. The steps follow the
// ARMv7-M Architecture Reference Manual's pseudocode (B1.5.6 PushStack and
// ExceptionTaken, B1.5.8 ExceptionReturn, DeActivate and PopStack, B1.5.4
// ExecutionPriority). The state of the exceptions is the system control
// space's; this unit only moves the core between them, with the engine
// stopped, so it costs nothing while nothing is pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core.h"
#include "fault_status.h"
#include "system_control.h"

namespace vboard {

class Exceptions {
public:
    static constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1;
    static constexpr uint32_t EXC_RETURN_THREAD_MSP = 0xFFFFFFF9;
    static constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFD;

    // Why an exception could not be taken: the core locks up with it. A
    // fault whose handler cannot be reached locks up as that fault, as it
    // did before exceptions were taken at all.
    struct Failure {
        std::string what;
        uint32_t pc;
        FaultStatus status;
    };

    Exceptions(Core &core, SystemControlSpace &system_control)
        : core_(core), system_control_(system_control), state_(system_control.exceptions()) {}

    // Whether anything is pending and enabled: while it is, the board looks
    // at every block for the moment it can be taken.
    bool any_pending() const { return state_.pending_bits() != 0 && state_.highest_pending() != 0; }
    // A pending exception preempts what runs now.
    bool due();
    // WFI and WFE end on an exception that would preempt, PRIMASK aside.
    bool would_wake();
    // Whether exception number, once pending, would preempt what runs now
    // (PRIMASK aside for a sleep, which it wakes all the same).
    bool could_preempt(unsigned number, bool sleeping);
    // Takes the pending exception that is due, the core interrupted at
    // return_address; a failure where its frame or vector cannot be reached.
    std::optional<Failure> take_due(uint32_t return_address);
    // A run that ended with a fault: an exception return, an SVC, or a
    // fault that a handler takes. True where the core goes on at its pc;
    // false where the fault locks the core up as before (faults masked, a
    // fault in a handler at or above its priority, in HardFault); a failure
    // where the exception was due but could not be taken.
    bool take_fault(const Core::Halt &halt, std::optional<Failure> &failure);

private:
    int execution_priority(bool with_primask = true);
    std::optional<Failure> enter(unsigned number, uint32_t return_address);
    bool raise(unsigned number, uint32_t cfsr_bits, uint32_t address, uint32_t return_address,
               std::optional<Failure> &failure);
    bool raise_for(const Core::Halt &halt, unsigned number, uint32_t cfsr_bits, uint32_t return_address,
                   std::optional<Failure> &failure);
    std::optional<Failure> leave(uint32_t exc_return, bool &invalid);
    std::optional<uint32_t> read_word(uint32_t address);

    Core &core_;
    SystemControlSpace &system_control_;
    ExceptionState &state_;
};

}  // namespace vboard
