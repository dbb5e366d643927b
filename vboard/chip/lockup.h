// A lockup as a value: why the core is stuck, where, and which fault it
// took. The console, the debugger and the report each render it their own
// way; none of them reads the others' text.
#pragma once

#include <cstdint>
#include <string>

#include "fault_status.h"

namespace vboard {

struct Lockup {
    enum class Cause {
        FAULT,                 // the core faulted with faults masked: fault says which
        ENDLESS_LOOP,          // a block that branches to itself
        NO_PERIPHERAL_ACCESS,  // no peripheral access for the board's idle limit
        WATCHDOG_RESETS,       // reset after reset with no console traffic between them
        CALL_RETURN,           // execution reached the board's call return address
        MODEL,                 // a peripheral model found the firmware stuck
    };
    Cause cause = Cause::FAULT;
    // As the core or the board names it: "bus fault reading 0x30000000".
    std::string what;
    uint32_t pc = 0;
    // "putxX_peekX+0x1c" for the code at pc, or "".
    std::string place;
    FaultStatus fault;  // which fault, with its address; kind NONE for a lockup without one
};

// "bus fault reading 0x30000000 at pc 0x00000296 (putxX_peekX+0x1c)"
std::string describe(const Lockup &lockup);

}  // namespace vboard
