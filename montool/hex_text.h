// Hexadecimal text as the monitor and the file formats write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace montool {

// "0x" and eight digits, for messages.
std::string hex32(uint32_t value);
// Lower-case digits, at least `digits` of them, as the monitor prints.
std::string hex_digits(uint32_t value, int digits);
// A number of exactly text.size() hexadecimal digits (either case).
std::optional<uint32_t> parse_hex(std::string_view text);
// An address or length as the user types it: hexadecimal, as at the
// monitor, with or without a leading 0x.
std::optional<uint32_t> parse_user_number(std::string_view text);

}  // namespace montool
