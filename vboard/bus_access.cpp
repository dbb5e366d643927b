/*
 * Turns one bus access into a short text.
 */
#include "bus_access.h"

#include <cstdio>

namespace vboard {

std::string format_access(const BusAccess &access) {
    char text[48];
    // The value is zero-padded to two digits per byte: width 2 and value 0x1f give 0x001f.
    std::snprintf(text, sizeof text, "%c %u 0x%08x 0x%0*x", access.write ? 'w' : 'r', access.width,
                  static_cast<unsigned>(access.address), static_cast<int>(access.width * 2),
                  static_cast<unsigned>(access.value));
    return text;
}

}  // namespace vboard
