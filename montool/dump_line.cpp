/*
 * Checks a dumped line character by character against the one form it may have, and builds the
 * command that asks for such lines. A damaged line thus yields nothing instead of wrong bytes,
 * which lets the caller ask for it again.
 */
#include "dump_line.h"

#include "hex_text.h"
#include "little_endian.h"

namespace montool {

namespace {

constexpr size_t UNIT_DIGITS = 8;
constexpr size_t UNITS = 4;
constexpr size_t ADDRESS_PART = 10;                          // "AAAAAAAA: "
// 10 + 4 * 9 + 2 = 48, and 16 text characters more give the 64 of a full line.
constexpr size_t TEXT_AT = ADDRESS_PART + UNITS * (UNIT_DIGITS + 1) + 2;
static_assert(TEXT_AT + DUMP_LINE_BYTES == WORD_DUMP_LINE_LENGTH);

char shown_as_text(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.'; }

}  // namespace

std::optional<std::vector<uint8_t>> parse_word_dump_line(std::string_view line, uint32_t address, uint32_t length) {
    if (line.size() != WORD_DUMP_LINE_LENGTH || length == 0 || length > DUMP_LINE_BYTES || length % 4 != 0) return std::nullopt;
    if (line.substr(0, ADDRESS_PART) != common::hex_digits(address, 8) + ": ") return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t unit = 0; unit < UNITS; ++unit) {
        std::string_view field = line.substr(ADDRESS_PART + unit * (UNIT_DIGITS + 1), UNIT_DIGITS + 1);
        if (field.back() != ' ') return std::nullopt;
        field.remove_suffix(1);
        // With a length of 8, units 2 and 3 must be blank but keep their columns.
        if (unit * 4 >= length) {
            if (field != std::string(UNIT_DIGITS, ' ')) return std::nullopt;
            continue;
        }
        // The digits are lower case, exactly as the monitor prints them.
        auto word = common::parse_hex(field);
        if (!word || field != std::string_view(common::hex_digits(*word, 8))) {
            return std::nullopt;
        }
        // The word is printed as a number while memory holds its low byte first: 12345678 becomes
        // 78 56 34 12.
        const auto word_bytes = common::le_bytes(*word);
        bytes.insert(bytes.end(), word_bytes.begin(), word_bytes.end());
    }
    if (line.substr(TEXT_AT - 2, 2) != "  ") return std::nullopt;
    // The text column repeats the bytes, so a digit damaged into another digit can show up here,
    // unless both bytes print as a dot.
    for (size_t i = 0; i < DUMP_LINE_BYTES; ++i) {
        char expected = i < length ? shown_as_text(bytes[i]) : ' ';
        if (line[TEXT_AT + i] != expected) return std::nullopt;
    }
    return bytes;
}

// The monitor takes the last address, not the length: 0x20 bytes from 0x1000 give "dw 1000 101f".
// The length must not be 0.
std::string word_dump_command(uint32_t address, uint32_t length) {
    return "dw " + common::hex_digits(address, 1) + " " + common::hex_digits(address + length - 1, 1);
}

}  // namespace montool
