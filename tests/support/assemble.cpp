#include "assemble.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "program_run.h"

namespace testing_support {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

std::string assemble(const TemporaryDirectory &dir, std::string_view name, std::string_view source,
                     const Placement &placement) {
    std::string source_path = dir / (std::string(name) + ".S");
    std::string elf_path = dir / (std::string(name) + ".elf");
    std::ofstream(source_path) << source;
    // No C library and no start files: the routine is all the program
    // holds. The segments are written RWX on purpose (code in RAM), which
    // the linker would otherwise warn about.
    std::vector<std::string> argv = {ARM_GCC, "-mcpu=cortex-m3", "-mthumb", "-nostdlib", "-nostartfiles",
                                     "-Wl,--no-warn-rwx-segments", "-Wl,-Ttext=" + hex(placement.text)};
    if (!placement.entry.empty()) argv.push_back("-Wl,-e," + placement.entry);
    argv.insert(argv.end(), {source_path, "-o", elf_path});
    ProgramRun built = run_command(argv, "");
    if (built.status != 0) throw std::runtime_error("cannot assemble " + source_path + ":\n" + built.err);
    return elf_path;
}

}  // namespace testing_support
