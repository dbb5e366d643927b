// The chip's memory map as the tool sees it: where the monitor can write
// (RAM, but not the top of SRAM where its own stack lives) and where it can
// read without side effects (flash and RAM).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address_map.h"

namespace montool {

struct MemoryMap {
    static constexpr uint32_t FLASH_BASE = chip::FLASH_BASE;
    static constexpr uint32_t FLASH_SIZE = chip::FLASH_SIZE;
    static constexpr uint32_t SRAM_BASE = chip::SRAM_BASE;
    static constexpr uint32_t SRAM_SIZE = chip::SRAM_SIZE;
    static constexpr uint64_t SRAM_END = uint64_t{SRAM_BASE} + SRAM_SIZE;
    // The monitor's stack starts at the top of SRAM; its deepest use is
    // about 320 bytes, and code called by g runs below it. 1 KiB leaves
    // room for both.
    static constexpr uint32_t MONITOR_STACK_SIZE = 0x400;
    static constexpr uint32_t MONITOR_STACK_BASE = SRAM_END - MONITOR_STACK_SIZE;
    static constexpr uint32_t EXTERNAL_RAM_BASE = chip::EXTERNAL_RAM_BASE;

    uint32_t external_ram_bytes = 0;

    // Why the monitor cannot write [address, address + length), or nothing
    // if it can.
    std::optional<std::string> refuse_write(uint32_t address, uint64_t length) const;
    // Why [address, address + length) cannot be read back as memory.
    std::optional<std::string> refuse_read(uint32_t address, uint64_t length) const;

    struct Range {
        uint64_t begin, end;
    };
    // A word-aligned place of `size` bytes in writable RAM that none of the
    // busy ranges touch: just below the monitor's stack if free, else the
    // bottom of SRAM, else right after a busy range.
    std::optional<uint32_t> free_area(uint32_t size, const std::vector<Range> &busy) const;
};

}  // namespace montool
