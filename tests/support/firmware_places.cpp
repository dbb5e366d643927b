/*
 * Looks up addresses and sizes in the built firmware, either by running GDB on it or by reading
 * the ELF file, and writes numbers in GDB's style. Nothing is cached: each lookup reads the file
 * anew. The two address lookups throw when they find nothing, so no test goes on with a made-up
 * address.
 */
#include "firmware_places.h"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "build_files.h"
#include "elf_file.h"
#include "gdb_batch.h"
#include "program_file.h"
#include "program_run.h"

namespace testing_support {

uint32_t gdb_breakpoint_address(std::string_view function) {
    ProgramRun run =
        run_command({GDB_PROGRAM, "-nx", "-batch", firmware_without_debug_info(), "-ex", "break " + std::string(function)}, "");
    std::smatch found;
    if (!std::regex_search(run.out, found, std::regex("Breakpoint 1 at 0x([0-9a-f]+)"))) {
        throw std::runtime_error("GDB set no breakpoint on " + std::string(function) + ": " + run.out + run.err);
    }
    return static_cast<uint32_t>(std::stoul(found[1], nullptr, 16));
}

uint32_t firmware_function(std::string_view name) {
    // C++ mangling writes a name's length before it: "reset" is sought as "5reset", which
    // _ZN12_GLOBAL__N_15resetEv contains. Among overloads the first in the symbol table wins.
    const std::string mangled = std::to_string(name.size()) + std::string(name);
    const common::ElfFile file = common::ElfFile::read(firmware_path());
    for (const auto &symbol : file.symbols()) {
        if (symbol.type != common::Symbol::Type::FUNCTION) continue;
        if (symbol.name == name || (symbol.name.starts_with("_Z") && symbol.name.find(mangled) != std::string::npos)) {
            // Bit 0 of a Thumb function's symbol marks the instruction set: 0x34b becomes 0x34a.
            return symbol.value & ~1u;
        }
    }
    throw std::runtime_error("the firmware has no function " + std::string(name));
}

uint64_t firmware_load_size() {
    auto program = common::read_elf(common::read_whole_file(firmware_path(), uint64_t{1} << 31));
    uint64_t size = 0;
    for (const auto &segment : program.segments) size += segment.bytes.size();
    return size;
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string hex_short(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace testing_support
