/*
 * Splits record text into numbered lines and converts between digit pairs, bytes and big-endian
 * values. The lines are views into the caller's text, which must outlive them.
 */
#include "record_text.h"

#include "hex_text.h"

namespace montool {

// An empty run gives an empty vector, not nullopt, so callers can tell it from bad digits.
std::optional<std::vector<uint8_t>> decode_pairs(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        auto byte = parse_hex(digits.substr(i, 2));
        if (!byte) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(*byte));
    }
    return bytes;
}

void append_pair(std::string &text, uint8_t byte) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xF];
}

std::vector<RecordLine> record_lines(std::string_view text) {
    std::vector<RecordLine> lines;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end needs its own case: npos + 1 wraps to 0, nothing would be
        // removed and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) lines.push_back({number, line});
    }
    return lines;
}

void append_big_endian(std::vector<uint8_t> &bytes, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The caller makes sure that `at + count` stays within the bytes; 12 34 read with a count of 2
// gives 0x1234.
uint32_t big_endian(const std::vector<uint8_t> &bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
    return value;
}

}  // namespace montool
