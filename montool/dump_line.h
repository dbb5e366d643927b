// The monitor's word dump lines, read strictly: the address, four units of
// eight digits (blanks for units past the end), and a text column that
// must agree with the digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montool {

constexpr uint32_t DUMP_LINE_BYTES = 16;
// A word dump line's characters before its CR LF, short lines included.
constexpr size_t WORD_DUMP_LINE_LENGTH = 64;

// The bytes of a line that shows `length` bytes (4 to 16, a multiple of 4)
// from `address`, or nothing if the line is not exactly that.
std::optional<std::vector<uint8_t>> parse_word_dump_line(std::string_view line, uint32_t address, uint32_t length);
// The command that dumps [address, address + length) as words.
std::string word_dump_command(uint32_t address, uint32_t length);

}  // namespace montool
