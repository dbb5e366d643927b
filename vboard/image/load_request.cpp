#include "image/load_request.h"

#include <charconv>

namespace vboard {

namespace {

std::optional<uint32_t> hex_address(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

LoadRequest parse_load_request(std::string_view text) {
    if (auto at = text.rfind('@'); at != std::string_view::npos && at > 0) {
        if (auto address = hex_address(text.substr(at + 1))) {
            return {std::string(text.substr(0, at)), address};
        }
    }
    return {std::string(text), std::nullopt};
}

}  // namespace vboard
