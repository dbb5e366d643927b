/*
 * Turns the bytes of an ELF file into an Image in stages, each relying on the one before. The
 * identity bytes are checked first, then libelf parses a private copy, the loadable segments are
 * collected as views into the caller's bytes and checked, and only then are their bytes copied and
 * the symbols read. Faults in the headers or segments throw ImageError, while an unreadable symbol
 * table just leaves symbols out.
 */
#include "elf_reader.h"

#include <gelf.h>
#include <libelf.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vboard {

namespace {

struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// "_ZN12_GLOBAL__N_18getvalueEPKcPmi" reads as "getvalue".
std::string readable_name(const char *name) {
    // The demangler also accepts bare type codes, so without this test a C symbol named "f" would
    // come back as "float".
    if (std::strncmp(name, "_Z", 2) != 0) {
        return name;
    }
    int status = 0;
    // The demangler allocates its result with malloc, so it has to be released with free.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
    if (status != 0 || !demangled) {
        return name;
    }
    std::string text = demangled.get();
    const std::string anonymous = "(anonymous namespace)::";
    if (text.rfind(anonymous, 0) == 0) {
        // This has to come before the cut at '(' below: the prefix itself starts with a
        // parenthesis, and the cut would leave an empty name.
        text.erase(0, anonymous.size());
    }
    // Drops the parameter list: "getvalue(char const*, unsigned long*, int)" becomes "getvalue".
    if (auto parameters = text.find('('); parameters != std::string::npos) {
        text.erase(parameters);
    }
    return text;
}

// Before libelf sees the file: it would convert a big-endian file's tables
// in place, and the board's core reads memory little-endian anyway.
void check_identity(std::span<const uint8_t> file) {
    // The size test also keeps the reads of file[EI_CLASS] and file[EI_DATA] below in bounds.
    if (file.size() < EI_NIDENT || !has_elf_magic(file)) {
        throw ImageError("not an ELF file");
    }
    if (file[EI_CLASS] != ELFCLASS32) {
        throw ImageError("not a 32-bit ELF file");
    }
    if (file[EI_DATA] != ELFDATA2LSB) {
        throw ImageError("big-endian ELF file; the Cortex-M3 here is little-endian");
    }
}

std::vector<SegmentView> loadable_segments(Elf *elf, const GElf_Ehdr &header, std::span<const uint8_t> file) {
    size_t count = 0;
    GElf_Phdr program;
    // Entry 0 is read as a probe, so a table that lies outside the file is reported as such and
    // not as one bad entry.
    if (elf_getphdrnum(elf, &count) != 0 || (count > 0 && !gelf_getphdr(elf, 0, &program))) {
        throw ImageError("program header table at file offset " + std::to_string(header.e_phoff) +
                         " runs past the end of the file");
    }
    std::vector<SegmentView> pieces;
    for (size_t i = 0; i < count; ++i) {
        if (!gelf_getphdr(elf, static_cast<int>(i), &program)) {
            throw ImageError("program header " + std::to_string(i) + " is unreadable");
        }
        // A segment with no bytes in the file, such as one holding only zero-initialised data, has
        // nothing to load.
        if (program.p_type != PT_LOAD || program.p_filesz == 0) {
            continue;
        }
        std::string what = "segment " + std::to_string(i);
        // Compared by subtraction so that no sum can wrap; the first test keeps the difference
        // from going below zero. In a file of 1000 bytes, a segment of 200 at offset 900 fails
        // because 200 is more than the 100 left.
        if (program.p_offset > file.size() || program.p_filesz > file.size() - program.p_offset) {
            throw ImageError(what + " (" + std::to_string(program.p_filesz) + " bytes at file offset " +
                             std::to_string(program.p_offset) + ") runs past the end of the file (" +
                             std::to_string(file.size()) + " bytes)");
        }
        // The physical address is where the bytes are loaded. It differs from the virtual one for
        // initialised data that is stored in flash and copied to RAM at startup.
        pieces.push_back({std::move(what), program.p_paddr, file.subspan(program.p_offset, program.p_filesz)});
    }
    return pieces;
}

// Records a symbol's value under its raw name and, if it can label code, its readable name under
// its address. Of several symbols with one name, the first keeps the value.
void add_symbol(Symbols &symbols, const char *name, const GElf_Sym &symbol) {
    auto value = static_cast<uint32_t>(symbol.st_value);
    symbols.values.emplace(name, value);
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS) {
        return;
    }
    // A function names its address before any plain label there.
    int type = GELF_ST_TYPE(symbol.st_info);
    // Assignment replaces a label already there, while emplace below only fills a gap, so the
    // order of the symbols in the table does not matter between the two kinds. A Thumb function
    // with value 0x101 is filed under 0x100.
    if (type == STT_FUNC) {
        symbols.code_labels[value & ~1u] = readable_name(name);
    } else if (type == STT_NOTYPE) {
        symbols.code_labels.emplace(value & ~1u, readable_name(name));
    }
}

// The symbol count comes from the data libelf read, not from sh_entsize,
// which a file may give as 0 or as anything else.
void read_symbol_table(Elf *elf, Elf_Scn *section, const GElf_Shdr &header, Symbols &symbols) {
    Elf_Data *data = elf_getdata(section, nullptr);
    const size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (!data || data->d_type != ELF_T_SYM || entry_size == 0) {
        return;
    }
    for (size_t i = 0; i < data->d_size / entry_size; ++i) {
        GElf_Sym symbol;
        if (!gelf_getsym(data, static_cast<int>(i), &symbol)) {
            break;
        }
        // For a symbol table, sh_link is the index of the section that holds its strings. The
        // result is null for an offset outside that section.
        const char *name = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (name && *name && name[0] != '$') {  // mapping symbols mark code and data, they name nothing
            add_symbol(symbols, name, symbol);
        }
    }
}

// Walks all sections, as a null start gives the first one. A stripped file has no SHT_SYMTAB
// section and yields empty Symbols.
Symbols read_symbols(Elf *elf) {
    Symbols symbols;
    for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) && header.sh_type == SHT_SYMTAB) {
            read_symbol_table(elf, section, header, symbols);
        }
    }
    return symbols;
}

}  // namespace

bool has_elf_magic(std::span<const uint8_t> file) {
    return file.size() >= SELFMAG && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0;
}

Image read_elf(std::span<const uint8_t> file, std::span<const Memory> memories) {
    check_identity(file);
    // libelf requires this call before any other use of the library.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw ImageError("libelf is too old");
    }
    // libelf wants memory it may write to; it gets a copy, and the
    // segments are taken from the caller's bytes.
    std::vector<char> copy(file.begin(), file.end());
    // Declared after copy, so it is destroyed first: libelf works on that buffer until elf_end.
    ElfHandle elf(elf_memory(copy.data(), copy.size()));
    GElf_Ehdr header;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &header)) {
        throw ImageError("not an ELF file");
    }
    if (header.e_machine != EM_ARM) {
        throw ImageError("not an ARM image (machine " + std::to_string(header.e_machine) + ")");
    }
    std::vector<SegmentView> pieces = loadable_segments(elf.get(), header, file);
    if (pieces.empty()) {
        throw ImageError("no loadable segment");
    }
    check_segments(pieces, memories);
    std::vector<Segment> segments;
    for (const auto &piece : pieces) {
        segments.push_back({static_cast<uint32_t>(piece.address), {piece.bytes.begin(), piece.bytes.end()}});
    }
    return Image(std::move(segments), read_symbols(elf.get()));
}

}  // namespace vboard
