// What Intel HEX and S-record lines share: pairs of hexadecimal digits
// with a checksum, one record a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montool {

// The bytes of a run of hexadecimal digit pairs, nothing if any is not one.
std::optional<std::vector<uint8_t>> decode_pairs(std::string_view digits);
void append_pair(std::string &text, uint8_t byte);

// Numbered lines without their line ends; blank lines are passed over.
struct RecordLine {
    size_t number;
    std::string_view text;
};
std::vector<RecordLine> record_lines(std::string_view text);

// Builds one record's bytes: address of `address_bytes` bytes (big-endian),
// then the data.
void append_big_endian(std::vector<uint8_t> &bytes, uint32_t value, int count);
uint32_t big_endian(const std::vector<uint8_t> &bytes, size_t at, int count);

}  // namespace montool
