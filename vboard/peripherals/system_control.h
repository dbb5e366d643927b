// The Cortex-M3 system control space. Only the CPU identification is
// modelled; everything else reads as zero, takes writes, and counts as
// unhandled.
#pragma once

#include "registers.h"

namespace vboard {

class SystemControlSpace : public RegisterBlock {
public:
    static constexpr uint32_t CPUID = 0xD00;  // CPU identification, a word
    // ARM, variant 2, ARMv7-M, part Cortex-M3, revision 1: r2p1.
    static constexpr uint32_t CPUID_CORTEX_M3_R2P1 = 0x412FC231;

    SystemControlSpace() : RegisterBlock(0x1000) {
        declare({"CPUID", CPUID, 4, Mode::READ_ONLY, CPUID_CORTEX_M3_R2P1});
    }
};

}  // namespace vboard
