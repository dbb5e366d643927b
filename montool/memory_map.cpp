/*
 * Judges address ranges against the chip's memory areas and finds room in writable RAM. The refuse
 * methods return a reason, or nothing when the range is allowed; free_area tries candidate places
 * in turn, with refuse_write as one of its tests. Ranges exclude their end, which is held in 64
 * bits.
 */
#include "memory_map.h"

#include "hex_text.h"

namespace montool {

namespace {

bool inside(uint64_t begin, uint64_t end, uint64_t area_begin, uint64_t area_end) {
    return begin >= area_begin && end <= area_end;
}

// Ranges that only touch do not overlap.
bool overlaps(uint64_t begin, uint64_t end, uint64_t area_begin, uint64_t area_end) {
    return begin < area_end && area_begin < end;
}

// Shows the last address, not the end, so the range must not be empty.
std::string range_text(uint64_t begin, uint64_t end) {
    return common::hex32(static_cast<uint32_t>(begin)) + "-" + common::hex32(static_cast<uint32_t>(end - 1));
}

}  // namespace

std::optional<std::string> MemoryMap::refuse_write(uint32_t address, uint64_t length) const {
    uint64_t begin = address, end = begin + length;
    if (length == 0) return std::nullopt;
    // Flash and stack are tested by overlap before the RAM areas, so a range only partly in them
    // still gets the specific reason.
    if (overlaps(begin, end, FLASH_BASE, uint64_t{FLASH_BASE} + FLASH_SIZE)) {
        return range_text(begin, end) + " lies in flash, which load cannot write (montool flash programs it)";
    }
    if (overlaps(begin, end, MONITOR_STACK_BASE, SRAM_END)) {
        return range_text(begin, end) + " runs over the monitor's stack at " + range_text(MONITOR_STACK_BASE, SRAM_END);
    }
    if (inside(begin, end, SRAM_BASE, MONITOR_STACK_BASE)) return std::nullopt;
    if (external_ram_bytes && inside(begin, end, EXTERNAL_RAM_BASE, uint64_t{EXTERNAL_RAM_BASE} + external_ram_bytes)) {
        return std::nullopt;
    }
    return range_text(begin, end) + " is not RAM of this board" +
           (external_ram_bytes ? "" : " (give --external-ram if RAM is mapped at 0x60000000)");
}

std::optional<std::string> MemoryMap::refuse_read(uint32_t address, uint64_t length) const {
    uint64_t begin = address, end = begin + length;
    if (length == 0) return std::nullopt;
    if (inside(begin, end, FLASH_BASE, uint64_t{FLASH_BASE} + FLASH_SIZE)) return std::nullopt;
    // Unlike for a write, the monitor's stack is included.
    if (inside(begin, end, SRAM_BASE, SRAM_END)) return std::nullopt;
    if (external_ram_bytes && inside(begin, end, EXTERNAL_RAM_BASE, uint64_t{EXTERNAL_RAM_BASE} + external_ram_bytes)) {
        return std::nullopt;
    }
    return range_text(begin, end) + " is not memory of this board (flash, SRAM" +
           std::string(external_ram_bytes ? ", external RAM" : "") + ")";
}

std::optional<uint32_t> MemoryMap::free_area(uint32_t size, const std::vector<Range> &busy) const {
    // In order of preference. A size above MONITOR_STACK_BASE wraps to a high address, which the
    // limit check in the loop rejects.
    std::vector<uint64_t> candidates = {(MONITOR_STACK_BASE - size) & ~uint64_t{3}, SRAM_BASE};
    // Rounds up to a word: a busy end of 0x20000005 gives 0x20000008.
    for (const auto &range : busy) candidates.push_back((range.end + 3) & ~uint64_t{3});
    for (uint64_t at : candidates) {
        if (at + size > 0xFFFFFFFFull || refuse_write(static_cast<uint32_t>(at), size)) continue;
        bool clear = true;
        // A place right after one busy range can still run into another.
        for (const auto &range : busy) clear = clear && !overlaps(at, at + size, range.begin, range.end);
        if (clear) return static_cast<uint32_t>(at);
    }
    return std::nullopt;
}

}  // namespace montool
