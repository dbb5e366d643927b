/*
 * Converts between hexadecimal text and numbers or bytes. The readers take each character through
 * hex_digit and answer a bad character or length with an empty optional, not a partial result. The
 * writers look up one nibble at a time in the digit tables.
 */
#include "hex_text.h"

namespace common {

namespace {

constexpr char LOWER_DIGITS[] = "0123456789abcdef";
constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

}  // namespace

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Zeros are dropped only while there are more than eight digits: 000000012 shrinks to 00000012 and
// gives 0x12, while 123456789 keeps nine and is refused. Eight digits fill 32 bits, so the shifts
// lose nothing.
std::optional<uint32_t> parse_hex(std::string_view text) {
    while (text.size() > 8 && text.front() == '0') text.remove_prefix(1);
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char ch : text) {
        int digit = hex_digit(ch);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

std::optional<uint32_t> parse_hex_number(std::string_view text) {
    // A bare 0x leaves no digits, which parse_hex refuses.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    return parse_hex(text);
}

std::optional<std::vector<uint8_t>> decode_hex_bytes(std::string_view pairs) {
    if (pairs.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes(pairs.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int high = hex_digit(pairs[2 * i]);
        int low = hex_digit(pairs[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

void append_hex_byte(std::string &text, uint8_t byte, HexCase letters) {
    const char *digits = letters == HexCase::UPPER ? UPPER_DIGITS : LOWER_DIGITS;
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
}

std::string to_hex(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t byte : bytes) append_hex_byte(text, byte);
    return text;
}

std::string hex_digits(uint32_t value, int digits) {
    std::string text;
    // The body runs before the test, so zero still prints one digit. A wider value is not cut:
    // 0x1234 with digits 2 gives 1234.
    do {
        text.insert(text.begin(), LOWER_DIGITS[value & 0xF]);
        value >>= 4;
        --digits;
    } while (value != 0 || digits > 0);
    return text;
}

std::string hex32(uint32_t value) {
    return "0x" + hex_digits(value, 8);
}

}  // namespace common
