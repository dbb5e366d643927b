/*
 * Turns bus accesses and addresses into zero-padded hexadecimal text, built in stack buffers.
 */
#include "bus_access.h"

#include <cstdio>

namespace vboard {

std::string format_access(const BusAccess &access) {
    char text[64];
    // Two digits for each byte of width: 0x12 prints as 0x0012 at width 2.
    std::snprintf(text, sizeof text, "%c %u 0x%08x 0x%0*x%s", access.write ? 'w' : 'r', access.width,
                  static_cast<unsigned>(access.address), static_cast<int>(access.width * 2),
                  static_cast<unsigned>(access.value), access.unhandled ? " unhandled" : "");
    return text;
}

std::string hex_address(uint32_t address) {
    // Prefix, eight digits and terminator take 11 bytes.
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(address));
    return text;
}

}  // namespace vboard
