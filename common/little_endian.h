// Values in memory and on the wire as the Cortex-M3 lays them out: least
// significant byte first, in accesses of 1, 2 or 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace common {

// The bits an access of width bytes (1 to 4) carries.
constexpr uint32_t width_mask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * width)) - 1;
}

// The value of up to four bytes, the first least significant.
constexpr uint32_t load_le(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// Writes the low bytes.size() bytes of value (at most four), least
// significant first.
constexpr void store_le(std::span<uint8_t> bytes, uint32_t value) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr std::array<uint8_t, 4> le_bytes(uint32_t value) {
    std::array<uint8_t, 4> bytes{};
    store_le(bytes, value);
    return bytes;
}

}  // namespace common
