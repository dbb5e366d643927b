#include "load_request.h"

#include <sys/stat.h>

#include <stdexcept>

#include "hex_text.h"

namespace vboard {

LoadRequest parse_load_request(std::string_view text) {
    if (auto at = text.rfind('@'); at != std::string_view::npos && at > 0) {
        if (auto address = common::parse_hex_number(text.substr(at + 1))) {
            return {std::string(text.substr(0, at)), address};
        }
    }
    // A name may hold an @, but one that names no file where the part
    // before it does was meant as FILE@ADDR with a mistyped address.
    if (auto at = text.rfind('@'); at != std::string_view::npos && at > 0) {
        struct stat status{};
        const std::string whole(text), before(text.substr(0, at));
        if (::stat(whole.c_str(), &status) != 0 && ::stat(before.c_str(), &status) == 0) {
            throw std::runtime_error(before + ": \"" + std::string(text.substr(at + 1)) +
                                     "\" after @ is not an address in hex");
        }
    }
    return {std::string(text), std::nullopt};
}

}  // namespace vboard
