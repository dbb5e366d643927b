// The built ELF files as tests and benchmarks look at them: sections with
// their sizes and contents, and symbols with their binding. The board has
// its own loader; this one reads any ELF the build leaves, relocatable
// objects included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ElfFile {
public:
    struct Section {
        std::string name;
        uint32_t type;  // SHT_*
        uint64_t address;
        uint64_t size;
        std::vector<uint8_t> bytes;  // empty for sections without file contents
    };

    struct Symbol {
        std::string name;
        uint64_t value;
        bool global;   // not local: weak counts as global
        bool defined;  // has a section or an absolute value
    };

    // Throws std::runtime_error naming the file when it is not an ELF file.
    static ElfFile read(const std::string &path);

    bool relocatable() const { return relocatable_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }

    const Section *section(std::string_view name) const;
    std::optional<uint64_t> symbol(std::string_view name) const;
    // The bytes at [address, address + length) of the allocated section
    // that holds them all, or nothing.
    std::optional<std::vector<uint8_t>> bytes_at(uint64_t address, uint64_t length) const;

private:
    bool relocatable_ = false;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

}  // namespace testing_support
