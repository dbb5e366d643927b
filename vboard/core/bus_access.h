// One access of the firmware to a peripheral register or a watched memory
// range, as the trace records it.
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

struct BusAccess {
    bool write;
    unsigned width;  // bytes: 1, 2 or 4
    uint32_t address;
    uint32_t value;
    // No register of a modelled block, and no model, answered it.
    bool unhandled = false;

    bool operator==(const BusAccess &) const = default;
};

// "r 4 0x40010004 0x00000012": direction, width, address, value with the
// access's own digit count; " unhandled" after an access nothing answered.
std::string format_access(const BusAccess &access);
// "0x40038400": an address as the board's messages give it.
std::string hex_address(uint32_t address);

inline BusAccess read_access(unsigned width, uint32_t address, uint32_t value) {
    return {false, width, address, value};
}

inline BusAccess write_access(unsigned width, uint32_t address, uint32_t value) {
    return {true, width, address, value};
}

}  // namespace vboard
