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

#include "program_file.h"

namespace vboard {

// A file that cannot be loaded; what() names the file and the fault.
using ImageError = common::FileError;
using common::Memory;
using common::Segment;

// The chip's flash and SRAM and the whole external RAM window: where any
// image may go before a board decides how much external RAM it maps.
std::span<const Memory> board_memories();

struct Symbols {
    std::map<std::string, uint32_t, std::less<>> values;
    std::map<uint32_t, std::string> code_labels;  // by address, Thumb bit clear
};

enum class ImageFormat { AUTO, ELF, IHEX, SREC, BINARY };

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

    // Reads an ELF, Intel HEX, S-record or binary file (an ELF file by its
    // magic, others by their name's ending, else by their contents). Throws ImageError naming the file and the fault.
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
