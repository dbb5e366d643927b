// The values of the board's options that both programs take (vboard for its
// board, montool for the board it talks to or starts): read the same way
// and refused in the same words, so that neither takes what the other
// refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

// A value an option does not take; what() is "--option: why", the caller
// adds the program's name.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The crystals the chip's main oscillator runs with.
constexpr uint64_t CRYSTAL_MIN_HZ = 1'000'000;
constexpr uint64_t CRYSTAL_MAX_HZ = 48'000'000;
// The bus maps external RAM in whole pages.
constexpr uint64_t EXTERNAL_RAM_UNIT = 4096;

// A whole number in decimal or 0x hex, optionally (with_size_suffix)
// followed by K, M, G or T for KiB, MiB, GiB or TiB. Empty if the text is
// not one or does not fit.
std::optional<uint64_t> parse_number(std::string_view text, bool with_size_suffix = false);
// The number, or ValueError naming the option and the range.
uint64_t number_in_range(const std::string &option, const std::string &text, uint64_t min, uint64_t max,
                         const char *unit, bool with_size_suffix = false);

uint32_t crystal_hz(const std::string &text);
uint32_t external_ram_bytes(const std::string &text);

}  // namespace common
