// The documents GDB reads with qXfer: the target description (which
// registers there are, in the order g and p number them) and the memory
// map (which ranges are RAM, ROM or flash, and flash's erase unit).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "target.h"

namespace vboard::gdb {

std::string_view target_description();
std::string memory_map_xml(std::span<const MemoryRegion> regions);

}  // namespace vboard::gdb
