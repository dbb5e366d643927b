// Which fault the core took, beside its text: what the chip's fault status
// registers would record for it.
#pragma once

#include <cstdint>

namespace vboard {

// Which fault the core took, with what the fault status registers (CFSR,
// BFAR) record for it.
struct FaultStatus {
    enum class Kind {
        NONE,                   // no fault: an endless loop, or no I/O for too long
        BUS_FETCH,              // instruction bus error
        EXECUTE_NEVER,          // memory management fault: a fetch from an execute-never area
        BUS_READ,               // precise data bus error
        BUS_WRITE,              // precise data bus error
        UNDEFINED_INSTRUCTION,  // usage fault
        INVALID_STATE,          // usage fault: a branch to an even address
        UNALIGNED,              // usage fault
        COPROCESSOR,            // usage fault: no coprocessor
        ESCALATED,              // SVC or breakpoint with faults masked
        EXCEPTION_RETURN,       // a branch to EXC_RETURN in handler mode
    };
    Kind kind = Kind::NONE;
    uint32_t address = 0;  // the bus fault's address
};

}  // namespace vboard
