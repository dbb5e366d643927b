// A firmware image as the board loads it: the bytes to program and the
// symbols, read from an ELF file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

class ElfImage {
public:
    struct Segment {
        uint32_t address;  // where the bytes are programmed (load address)
        std::vector<uint8_t> bytes;
    };

    // Throws std::runtime_error when the file is not a 32-bit ARM ELF.
    static ElfImage load(const std::string &path);

    const std::vector<Segment> &segments() const { return segments_; }
    // A symbol's value as the ELF gives it (Thumb functions with bit 0 set).
    std::optional<uint32_t> symbol(std::string_view name) const;
    // "name+0x12" for the function or label that holds address, or "".
    std::string describe(uint32_t address) const;

private:
    std::vector<Segment> segments_;
    std::map<std::string, uint32_t, std::less<>> symbols_;
    std::map<uint32_t, std::string> code_labels_;  // by address, Thumb bit clear
};

}  // namespace vboard
