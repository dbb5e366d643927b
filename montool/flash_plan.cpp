/*
 * Works out on the host which flash sectors an operation covers and what they are to hold, without
 * talking to the target. Ranges are half-open and their ends are computed in 64 bits, so one that
 * reaches the top of the address space does not wrap to zero. For a sector that touched_sectors
 * lists, gaps_in gives the parts to keep and sector_contents lays the image over them.
 */
#include "flash_plan.h"

#include <algorithm>

#include "hex_text.h"

namespace montool {

namespace {

// `end` is exclusive but shown as the last address: 0x1000 to 0x2000 reads 0x00001000-0x00001fff.
std::string range_text(uint64_t begin, uint64_t end) {
    return common::hex32(static_cast<uint32_t>(begin)) + "-" + common::hex32(static_cast<uint32_t>(end - 1));
}

}  // namespace

std::optional<std::string> refuse_flash(uint32_t address, uint64_t length) {
    const uint64_t begin = address, end = begin + length;
    const uint64_t flash_end = uint64_t{chip::FLASH_BASE} + chip::FLASH_SIZE;
    if (begin < chip::FLASH_BASE || end > flash_end) {
        return range_text(begin, end) + " is not in the flash (" + range_text(chip::FLASH_BASE, flash_end) + ")";
    }
    const chip::Sector monitor = chip::MONITOR_SECTOR;
    // Sharing a single byte is enough to be refused; a range that starts right at the monitor's
    // end passes.
    if (begin < monitor.end() && monitor.base < end) {
        return range_text(begin, end) + " runs over the monitor's own sector " + range_text(monitor.base, monitor.end()) +
               ", which montool never erases or writes";
    }
    return std::nullopt;
}

std::vector<chip::Sector> touched_sectors(const MemoryImage &image) {
    std::vector<chip::Sector> sectors;
    for (const chip::Sector &sector : chip::FLASH_SECTORS) {
        // An empty segment touches nothing, and a sector that several segments touch is listed
        // once.
        const bool touched = std::any_of(image.segments.begin(), image.segments.end(), [&](const auto &segment) {
            return !segment.bytes.empty() && segment.address < sector.end() && sector.base < segment.end();
        });
        if (touched) sectors.push_back(sector);
    }
    return sectors;
}

std::optional<std::vector<chip::Sector>> whole_sectors(uint32_t address, uint64_t length) {
    std::vector<chip::Sector> sectors;
    for (uint64_t at = address; at < uint64_t{address} + length;) {
        auto sector = chip::flash_sector_at(static_cast<uint32_t>(at));
        // A start inside a sector or an end short of one refuses the whole range; a zero length
        // gives an empty list instead.
        if (!sector || sector->base != at || sector->end() > uint64_t{address} + length) return std::nullopt;
        sectors.push_back(*sector);
        at = sector->end();
    }
    return sectors;
}

std::vector<std::pair<uint32_t, uint32_t>> gaps_in(const chip::Sector &sector, const MemoryImage &image) {
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    uint64_t at = sector.base;
    for (const auto &segment : image.segments) {  // sorted, joined
        const uint64_t begin = std::max<uint64_t>(segment.address, sector.base);
        const uint64_t end = std::min<uint64_t>(segment.end(), sector.end());
        if (begin >= end) continue;
        // For a sector 0x4000 to 0x8000 with bytes at 0x4100 to 0x4200, this adds (0x4000, 0x100)
        // and the step after the loop (0x4200, 0x3e00).
        if (begin > at) gaps.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(begin - at));
        at = end;
    }
    if (at < sector.end()) gaps.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(sector.end() - at));
    return gaps;
}

std::vector<uint8_t> sector_contents(const chip::Sector &sector, std::vector<uint8_t> around, const MemoryImage &image) {
    // A short or empty `around` is filled up as erased flash, so the result is a full sector.
    around.resize(sector.size, 0xFF);
    for (const auto &segment : image.segments) {
        for (size_t i = 0; i < segment.bytes.size(); ++i) {
            const uint64_t at = uint64_t{segment.address} + i;
            if (at >= sector.base && at < sector.end()) around[at - sector.base] = segment.bytes[i];
        }
    }
    return around;
}

}  // namespace montool
