// A program to place in RAM before the first instruction, as the command
// line gives it: FILE, or FILE@ADDR for a binary file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vboard {

struct LoadRequest {
    std::string path;
    std::optional<uint32_t> address;
};

// "prog.bin@1fff1000" or "prog.bin@0x1fff1000" (hexadecimal, as the
// monitor's own numbers); a name whose last '@' is followed by anything
// but a 32-bit hex number is a file name as a whole, unless no such file
// exists and the part before the '@' does: that is a mistyped address, and
// it throws.
LoadRequest parse_load_request(std::string_view text);

}  // namespace vboard
