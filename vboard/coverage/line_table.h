// Which source line each instruction of an ELF file came from, as the
// DWARF line table of its debug information says (read with elfutils'
// libdw).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

struct LineRange {
    uint32_t begin;  // the instructions in [begin, end)
    uint32_t end;
    std::string file;
    unsigned line;
};

// The ranges of every compilation unit, in no particular order, from the
// file's own debug information or, where it has none, from NAME.debug
// beside NAME.elf (objcopy --only-keep-debug). Throws std::runtime_error
// when neither can be read.
std::vector<LineRange> read_line_table(const std::string &elf_path);

}  // namespace vboard
