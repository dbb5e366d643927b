// The lines after a lockup's one-line reason: the registers, the fault's
// status as the chip's fault registers would hold it, and the instruction
// at pc disassembled, so that a developer can see what went wrong without
// a debugger.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

// Which fault the core took, with what the fault status registers (CFSR,
// BFAR) record for it.
struct FaultStatus {
    enum class Kind {
        NONE,                   // no fault: an endless loop, or no I/O for too long
        BUS_FETCH,              // instruction bus error
        BUS_READ,               // precise data bus error
        BUS_WRITE,              // precise data bus error
        UNDEFINED_INSTRUCTION,  // usage fault
        INVALID_STATE,          // usage fault: a branch to an even address
        UNALIGNED,              // usage fault
        COPROCESSOR,            // usage fault: no coprocessor
        ESCALATED,              // SVC or breakpoint with faults masked
    };
    Kind kind = Kind::NONE;
    uint32_t address = 0;  // the bus fault's address
};

struct LockupState {
    // r0 to r12, sp, lr, pc and xpsr, in that order.
    std::array<uint32_t, 17> registers{};
    FaultStatus fault;
    // The bytes at pc (four, or fewer where memory ends); empty if none
    // can be read there.
    std::vector<uint8_t> code;
    // "name+0x12" for the function that holds pc, or "".
    std::string symbol;
};

// A few lines, each without its line end.
std::vector<std::string> lockup_report(const LockupState &state);

}  // namespace vboard
