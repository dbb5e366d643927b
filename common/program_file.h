// Program and memory files as both tools read and write them: ELF, Intel
// HEX, S-records and raw binary, each read into runs of bytes at their
// load addresses, with the entry point and, from an ELF file, the symbols.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "segment_check.h"

namespace common {

// A file that cannot be read; what() names the fault (and the line of a
// record), the caller adds the file's name.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FileFormat { ELF, IHEX, SREC, BINARY };

struct Segment {
    uint32_t address = 0;  // where the bytes are placed (the load address)
    std::vector<uint8_t> bytes;
    uint64_t end() const { return uint64_t{address} + bytes.size(); }
};

struct Symbol {
    enum class Type { NONE, FUNCTION, OBJECT, OTHER };
    std::string name;
    uint32_t value = 0;  // as the file gives it: Thumb functions with bit 0 set
    Type type = Type::NONE;
    bool global = false;    // not local: weak counts as global
    bool defined = false;   // has a section or an absolute value
    bool absolute = false;  // a number, not a place in a section
};

struct ProgramFile {
    std::vector<Segment> segments;  // in the file's order; none overlaps another
    std::optional<uint32_t> entry;
    std::vector<Symbol> symbols;
};

// Runs on the segments as the file describes them, before any byte is
// copied, and throws FileError for one that may not be placed. Every
// reader refuses overlapping segments itself.
using SegmentCheck = std::function<void(std::span<const SegmentView>)>;

// "elf", "ihex" (or "hex"), "srec", "bin", as a user names a format.
std::optional<FileFormat> format_by_name(std::string_view name);
// An ELF file by its magic whatever its name; otherwise the name's ending
// decides, and without a known one the first bytes do; raw binary if
// nothing says.
FileFormat guess_format(std::string_view path, std::span<const uint8_t> contents);

ProgramFile read_elf(std::span<const uint8_t> file, const SegmentCheck &check = {});
ProgramFile read_intel_hex(std::string_view text, const SegmentCheck &check = {});
ProgramFile read_srecords(std::string_view text, const SegmentCheck &check = {});
// The file as one run of bytes at address; an empty file is refused.
ProgramFile read_binary(std::span<const uint8_t> file, uint32_t address, const SegmentCheck &check = {});

// As objcopy writes them: records of 16 bytes, each inside its 64 KiB page
// for HEX, and the entry point when there is one.
std::string write_intel_hex(std::span<const Segment> segments, std::optional<uint32_t> entry);
std::string write_srecords(std::span<const Segment> segments, std::optional<uint32_t> entry, std::string_view header);

// The whole file, at most max_bytes of it. Throws FileError.
std::vector<uint8_t> read_whole_file(const std::string &path, uint64_t max_bytes);

}  // namespace common
