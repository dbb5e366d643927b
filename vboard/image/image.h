// A program image as the board loads it: the bytes to place, each run at its
// load address, and, from an ELF file, the symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "segment_check.h"

namespace vboard {

// A file that cannot be loaded; what() names the file and the fault.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t address;  // where the bytes are placed (the load address)
    std::vector<uint8_t> bytes;
};

struct Symbols {
    std::map<std::string, uint32_t, std::less<>> values;
    std::map<uint32_t, std::string> code_labels;  // by address, Thumb bit clear
};

enum class ImageFormat { AUTO, ELF, IHEX, BINARY };

class Image {
public:
    struct LoadOptions {
        // An address the user gave, for a binary file: ELF and HEX files
        // carry their own addresses and are refused with one.
        std::optional<uint32_t> address;
        // Where a binary file goes without one: address 0, where the core
        // boots from; none to refuse it.
        std::optional<uint32_t> binary_default = 0;
        ImageFormat format = ImageFormat::AUTO;
        // Where the segments may go; by default any memory the board can have.
        std::span<const Memory> memories = board_memories();
    };

    Image() = default;
    Image(std::vector<Segment> segments, Symbols symbols)
        : segments_(std::move(segments)), symbols_(std::move(symbols)) {}

    // Reads an ELF, Intel HEX or binary file (by its name's ending, else by
    // its contents). Throws ImageError naming the file and the fault.
    static Image load(const std::string &path) { return load(path, LoadOptions{}); }
    static Image load(const std::string &path, const LoadOptions &options);
    // The same for a file already in memory; errors do not name it.
    static Image parse(std::span<const uint8_t> file, const LoadOptions &options);

    const std::vector<Segment> &segments() const { return segments_; }
    // A symbol's value as the ELF gives it (Thumb functions with bit 0 set).
    std::optional<uint32_t> symbol(std::string_view name) const;
    // "name+0x12" for the function or label that holds address, or "".
    std::string describe(uint32_t address) const;
    bool has_code_labels() const { return !symbols_.code_labels.empty(); }

private:
    std::vector<Segment> segments_;
    Symbols symbols_;
};

}  // namespace vboard
