/*
 * Converts between 32-bit numbers and hexadecimal text; malformed text gives nothing rather than a
 * partial value.
 */
#include "hex_text.h"

namespace montool {

std::string hex_digits(uint32_t value, int digits) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    // The body runs at least once, so zero still gets a digit; `digits` is a minimum, and 0x1a2
    // with 2 gives 1a2.
    do {
        text.insert(text.begin(), DIGITS[value & 0xF]);
        value >>= 4;
        --digits;
    } while (value != 0 || digits > 0);
    return text;
}

std::string hex32(uint32_t value) { return "0x" + hex_digits(value, 8); }

std::optional<uint32_t> parse_hex(std::string_view text) {
    // Eight digits fill 32 bits, so the shift below loses none.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char ch : text) {
        uint32_t digit;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        else return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

std::optional<uint32_t> parse_user_number(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    return parse_hex(text);
}

}  // namespace montool
