/*
 * Turns the text of an option into a checked number or a ValueError that says why not.
 * crystal_hz() and external_ram_bytes() give number_in_range() their option's name and limits; it
 * parses, then uses looks_like_a_number() to tell malformed text from digits that were merely too
 * large. The casts to 32 bits lose nothing because the limits are enforced first.
 */
#include "board_values.h"

#include <charconv>

#include "address_map.h"

namespace common {

namespace {

// Digits that parse_number refused only for their size.
bool looks_like_a_number(std::string_view text) {
    const char *digits = "0123456789";
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        digits = "0123456789abcdefABCDEF";
    }
    if (!text.empty() && std::string_view("KkMmGgTt").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text, bool with_size_suffix) {
    unsigned shift = 0;
    if (with_size_suffix && !text.empty()) {
        switch (text.back()) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: break;
        }
        // The suffix goes before the digits are read, as from_chars must consume the whole text:
        // 0x10K becomes 16, then 16384.
        if (shift != 0) text.remove_suffix(1);
    }
    int base = 10;
    // from_chars does not accept the 0x prefix itself. A bare "0x" is too short to match, stays
    // decimal and is refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Stopping early counts as failure, so "12ab" is refused rather than read as 12.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Tested before shifting, which would drop high bits silently: with T the largest value is
    // 16777215, and 16777216 would wrap to 0.
    if (shift != 0 && value > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

uint64_t number_in_range(const std::string &option, const std::string &text, uint64_t min, uint64_t max,
                         const char *unit, bool with_size_suffix) {
    auto value = parse_number(text, with_size_suffix);
    if (!value && !looks_like_a_number(text)) {
        throw ValueError(option + ": '" + text + "' is not a number" +
                         (with_size_suffix ? " (write it as 65536, 0x10000 or 64K)" : ""));
    }
    // Digits too large to parse are out of range like any other.
    if (!value || *value < min || *value > max) {
        throw ValueError(option + ": " + text + " is out of range (" + std::to_string(min) + " to " +
                         std::to_string(max) + unit + ")");
    }
    return *value;
}

uint32_t crystal_hz(const std::string &text) {
    return static_cast<uint32_t>(number_in_range("--crystal", text, CRYSTAL_MIN_HZ, CRYSTAL_MAX_HZ, " Hz"));
}

uint32_t external_ram_bytes(const std::string &text) {
    uint64_t bytes = number_in_range("--external-ram", text, 0, chip::EXTERNAL_RAM_MAX, " bytes", true);
    // 0 passes, while 6K is refused: 6144 leaves 2048 over.
    if (bytes % EXTERNAL_RAM_UNIT != 0) {
        throw ValueError("--external-ram: " + text + " is not a whole number of 4 KiB pages");
    }
    return static_cast<uint32_t>(bytes);
}

}  // namespace common
