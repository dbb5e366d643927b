// Hexadecimal text as the host side reads and writes it: the monitor's
// numbers, the debugger's packets and the records of HEX and S-record
// files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The digit's value, or -1 for a character that is none (either case).
int hex_digit(char ch);
// A number of hexadecimal digits filling the whole of text, at most 32
// bits; leading zeros do not count against the width.
std::optional<uint32_t> parse_hex(std::string_view text);
// A number as the user types it: hexadecimal, as at the monitor, with or
// without a leading 0x.
std::optional<uint32_t> parse_hex_number(std::string_view text);
// The bytes of a run of digit pairs, nothing if any pair is not one.
std::optional<std::vector<uint8_t>> decode_hex_bytes(std::string_view pairs);

enum class HexCase { LOWER, UPPER };
void append_hex_byte(std::string &text, uint8_t byte, HexCase letters = HexCase::LOWER);
// Two lower-case digits a byte, in order.
std::string to_hex(std::span<const uint8_t> bytes);
// Lower-case digits, at least `digits` of them, as the monitor prints.
std::string hex_digits(uint32_t value, int digits);
// "0x" and eight digits, for messages.
std::string hex32(uint32_t value);

}  // namespace common
