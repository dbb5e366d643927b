// The Cortex-M3 system control space. Only the CPU identification is
// modelled; everything else reads as zero and takes writes.
#pragma once

#include "peripheral.h"

namespace vboard {

class SystemControlSpace : public Peripheral {
public:
    static constexpr uint32_t BASE = 0xE000E000;
    static constexpr uint32_t CPUID = 0xD00;
    // ARM, variant 2, ARMv7-M, part Cortex-M3, revision 1: r2p1.
    static constexpr uint32_t CPUID_CORTEX_M3_R2P1 = 0x412FC231;

    uint32_t base() const override { return BASE; }
    uint32_t size() const override { return 0x1000; }
    uint32_t read(uint32_t offset, unsigned width) override {
        if (offset >= CPUID && offset < CPUID + 4) {
            return CPUID_CORTEX_M3_R2P1 >> (8 * (offset - CPUID)) & (width == 4 ? ~0u : (1u << (8 * width)) - 1);
        }
        return 0;
    }
    uint32_t peek(uint32_t offset, unsigned width) override { return read(offset, width); }  // reads change nothing
    void write(uint32_t, unsigned, uint32_t) override {}
    void reset() override {}
};

}  // namespace vboard
