// ELF programs: the loadable segments' file bytes at their physical
// addresses, and the entry point, as a debugger's load command takes them.
#include <gelf.h>
#include <libelf.h>

#include <memory>

#include "exit_status.h"
#include "program_file.h"

namespace montool {

namespace {

struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};

[[noreturn]] void bad(const std::string &source, const std::string &why) {
    throw Failure(ExitStatus::FAILED, source + ": " + why);
}

}  // namespace

MemoryImage read_elf(const std::string &source, std::span<const uint8_t> contents) {
    // libelf requires this call before its other functions.
    elf_version(EV_CURRENT);
    // elf_memory wants writable memory and keeps using it, so the copy is declared before the
    // handle and outlives it.
    std::vector<uint8_t> copy(contents.begin(), contents.end());
    std::unique_ptr<Elf, ElfCloser> elf(elf_memory(reinterpret_cast<char *>(copy.data()), copy.size()));
    GElf_Ehdr header;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &header)) bad(source, "not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_ARM) {
        bad(source, "not a 32-bit little-endian ARM program");
    }
    size_t count = 0;
    if (elf_getphdrnum(elf.get(), &count) != 0) bad(source, "unreadable program headers");
    MemoryImage image;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr segment;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &segment)) bad(source, "unreadable program header");
        // Segments without file bytes, such as zero-initialised data, are left out; nothing is
        // added for the part of a segment that exists only in memory.
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
        // The class check above limits both values to 32 bits, so their 64-bit sum cannot wrap.
        if (segment.p_offset + segment.p_filesz > contents.size()) bad(source, "segment beyond the end of the file");
        auto first = contents.begin() + static_cast<ptrdiff_t>(segment.p_offset);
        // The physical address is where the bytes are stored, which for initialised data may
        // differ from where the program uses them.
        image.segments.push_back({static_cast<uint32_t>(segment.p_paddr),
                                  std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(segment.p_filesz))});
    }
    // An entry of 0 counts as none, and image.entry stays unset.
    if (header.e_entry != 0) image.entry = static_cast<uint32_t>(header.e_entry);
    return image;
}

}  // namespace montool
