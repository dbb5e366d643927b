// A 32-bit little-endian ELF file as the host side looks into it: its
// sections and symbols, for executables and relocatable objects alike.
// read_elf() in program_file.h loads the same files as a program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program_file.h"

namespace common {

class ElfFile {
public:
    struct Section {
        std::string name;
        uint32_t type;  // SHT_*
        uint64_t address;
        uint64_t size;
        std::vector<uint8_t> bytes;  // empty for sections without file contents
    };

    // Throws FileError for a file that is no 32-bit little-endian ELF file.
    static ElfFile parse(std::span<const uint8_t> file);
    // The same for a file on disk; the message names it.
    static ElfFile read(const std::string &path);

    bool relocatable() const { return relocatable_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }

    const Section *section(std::string_view name) const;
    // A defined symbol's value.
    std::optional<uint64_t> symbol(std::string_view name) const;
    // The bytes at [address, address + length) of the allocated section
    // that holds them all, or nothing.
    std::optional<std::vector<uint8_t>> bytes_at(uint64_t address, uint64_t length) const;

private:
    bool relocatable_ = false;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

}  // namespace common
