// The lines after a lockup's one line (describe()): the registers, the fault's
// status as the chip's fault registers would hold it, and the instruction
// at pc disassembled, so that a developer can see what went wrong without
// a debugger.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lockup.h"

namespace vboard {

struct LockupState {
    // r0 to r12, sp, lr, pc and xpsr, in that order.
    std::array<uint32_t, 17> registers{};
    Lockup lockup;
    // The bytes at pc (four, or fewer where memory ends); empty if none
    // can be read there.
    std::vector<uint8_t> code;
    // "name+0x12" for the function that holds pc, or "".
    std::string symbol;
};

// A few lines, each without its line end.
std::vector<std::string> lockup_report(const LockupState &state);

}  // namespace vboard
