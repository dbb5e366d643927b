// Which of the flash's sectors a program file touches and what each must
// hold afterwards: the file's bytes, and around them what the sector held
// before (read back), or erased flash where it was erased already.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "address_map.h"
#include "memory_image.h"

namespace montool {

// Why [address, +length) cannot be flashed or erased: outside the flash,
// or over the sector the monitor lives in. Nothing if it can.
std::optional<std::string> refuse_flash(uint32_t address, uint64_t length);

// The sectors that bytes of the image fall into, in address order.
std::vector<chip::Sector> touched_sectors(const MemoryImage &image);
// The sectors that [address, +length) covers, which must be whole ones.
std::optional<std::vector<chip::Sector>> whole_sectors(uint32_t address, uint64_t length);

// The ranges of a sector that the image leaves alone.
std::vector<std::pair<uint32_t, uint32_t>> gaps_in(const chip::Sector &sector, const MemoryImage &image);
// What the sector holds once flashed: `around` (its present contents, or
// all 0xFF) with the image's bytes laid over.
std::vector<uint8_t> sector_contents(const chip::Sector &sector, std::vector<uint8_t> around, const MemoryImage &image);

}  // namespace montool
