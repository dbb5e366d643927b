// Both views of an ELF file share how it is opened and how its symbols
// are read: the checks before libelf sees the file, and one symbol table
// reader.
#include "elf_file.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "address_map.h"

namespace common {

namespace {

struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// More than any ELF file the build or a user has: a file larger than this
// is read no further.
constexpr uint64_t MAX_ELF_BYTES = uint64_t{1} << 31;

bool has_elf_magic(std::span<const uint8_t> file) {
    return file.size() >= SELFMAG && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0;
}

// Before libelf sees the file: it would convert a big-endian file's tables
// in place, and the Cortex-M3 reads memory little-endian anyway.
void check_identity(std::span<const uint8_t> file) {
    if (file.size() < EI_NIDENT || !has_elf_magic(file)) {
        throw FileError("not an ELF file");
    }
    if (file[EI_CLASS] != ELFCLASS32) {
        throw FileError("not a 32-bit ELF file");
    }
    if (file[EI_DATA] != ELFDATA2LSB) {
        throw FileError("big-endian ELF file; the Cortex-M3 here is little-endian");
    }
}

// libelf wants memory it may write to; it gets the copy, and the callers
// take any bytes they keep from their own.
ElfHandle open_elf(std::vector<char> &copy, GElf_Ehdr &header) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw FileError("libelf is too old");
    }
    ElfHandle elf(elf_memory(copy.data(), copy.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &header)) {
        throw FileError("not an ELF file");
    }
    return elf;
}

Symbol::Type symbol_type(const GElf_Sym &symbol) {
    switch (GELF_ST_TYPE(symbol.st_info)) {
    case STT_NOTYPE: return Symbol::Type::NONE;
    case STT_FUNC: return Symbol::Type::FUNCTION;
    case STT_OBJECT: return Symbol::Type::OBJECT;
    default: return Symbol::Type::OTHER;
    }
}

// The symbol count comes from the data libelf read, not from sh_entsize,
// which a file may give as 0 or as anything else. Entry 0 is the null
// symbol every table starts with.
void read_symbol_table(Elf *elf, Elf_Scn *section, const GElf_Shdr &header, std::vector<Symbol> &symbols) {
    Elf_Data *data = elf_getdata(section, nullptr);
    const size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (!data || data->d_type != ELF_T_SYM || entry_size == 0) {
        return;
    }
    for (size_t i = 1; i < data->d_size / entry_size; ++i) {
        GElf_Sym symbol;
        if (!gelf_getsym(data, static_cast<int>(i), &symbol)) {
            break;
        }
        const char *name = elf_strptr(elf, header.sh_link, symbol.st_name);
        symbols.push_back({name ? name : "", static_cast<uint32_t>(symbol.st_value), symbol_type(symbol),
                           GELF_ST_BIND(symbol.st_info) != STB_LOCAL, symbol.st_shndx != SHN_UNDEF,
                           symbol.st_shndx == SHN_ABS});
    }
}

std::vector<Symbol> read_symbols(Elf *elf) {
    std::vector<Symbol> symbols;
    for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) && header.sh_type == SHT_SYMTAB) {
            read_symbol_table(elf, section, header, symbols);
        }
    }
    return symbols;
}

std::vector<uint8_t> section_bytes(Elf_Scn *section, const GElf_Shdr &header) {
    if (header.sh_type == SHT_NOBITS) return {};
    Elf_Data *data = elf_getdata(section, nullptr);
    if (!data || !data->d_buf) return {};
    auto *begin = static_cast<const uint8_t *>(data->d_buf);
    return {begin, begin + data->d_size};
}

// Only an executable has its addresses settled: an object file's are
// offsets still to be relocated, and a core dump is memory, not a program.
void check_executable(const GElf_Ehdr &header) {
    switch (header.e_type) {
    case ET_EXEC: return;
    case ET_REL: throw FileError("a relocatable object file, not an executable: link it first");
    case ET_DYN: throw FileError("a shared object, not an executable");
    case ET_CORE: throw FileError("a core dump, not an executable");
    default: throw FileError("ELF type " + std::to_string(header.e_type) + ", not an executable");
    }
}

// libelf reads program headers at its own size whatever the file says; a
// file that gives another lays them out otherwise.
void check_program_header_size(const GElf_Ehdr &header) {
    if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf32_Phdr)) {
        throw FileError("program headers of " + std::to_string(header.e_phentsize) + " bytes each, not the " +
                        std::to_string(sizeof(Elf32_Phdr)) + " of a 32-bit ELF file");
    }
}

// The loadable segments, as views into the file: each is checked against
// the file here and against the memories by the caller before a byte of it
// is copied. Past its bytes in the file a segment holds zeros up to its
// size in memory (its .bss), placed with it where it runs where it is
// loaded; a segment loaded in one place to run in another (data the
// program's start-up copies out of flash) has its zeros cleared by that
// start-up, where it runs, and nothing is placed for them.
std::vector<SegmentView> loadable_segments(Elf *elf, const GElf_Ehdr &header, std::span<const uint8_t> file) {
    size_t count = 0;
    GElf_Phdr program;
    if (elf_getphdrnum(elf, &count) != 0 || (count > 0 && !gelf_getphdr(elf, 0, &program))) {
        throw FileError("program header table at file offset " + std::to_string(header.e_phoff) +
                        " runs past the end of the file");
    }
    std::vector<SegmentView> pieces;
    for (size_t i = 0; i < count; ++i) {
        if (!gelf_getphdr(elf, static_cast<int>(i), &program)) {
            throw FileError("program header " + std::to_string(i) + " is unreadable");
        }
        if (program.p_type != PT_LOAD) continue;
        std::string what = "segment " + std::to_string(i);
        if (program.p_memsz < program.p_filesz) {
            throw FileError(what + " has " + std::to_string(program.p_filesz) + " bytes in the file but only " +
                            std::to_string(program.p_memsz) + " in memory");
        }
        if (program.p_offset > file.size() || program.p_filesz > file.size() - program.p_offset) {
            throw FileError(what + " (" + std::to_string(program.p_filesz) + " bytes at file offset " +
                            std::to_string(program.p_offset) + ") runs past the end of the file (" +
                            std::to_string(file.size()) + " bytes)");
        }
        const uint64_t zeros = program.p_paddr == program.p_vaddr ? program.p_memsz - program.p_filesz : 0;
        if (program.p_filesz == 0 && zeros == 0) continue;
        pieces.push_back(
            {std::move(what), program.p_paddr, file.subspan(program.p_offset, program.p_filesz), zeros});
    }
    return pieces;
}

// Checked before the zeros are made: a size in memory that no memory of
// the chip could hold is refused, checked against the memories or not.
void check_zeros(std::span<const SegmentView> pieces) {
    constexpr uint64_t LARGEST_MEMORY = std::max({chip::FLASH_SIZE, chip::SRAM_SIZE, chip::EXTERNAL_RAM_MAX});
    for (const auto &piece : pieces) {
        if (piece.size() > LARGEST_MEMORY) {
            throw FileError(piece.what + " (" + std::to_string(piece.size()) +
                            " bytes in memory) is larger than any memory of the chip");
        }
    }
}

}  // namespace

ElfFile ElfFile::parse(std::span<const uint8_t> file) {
    check_identity(file);
    std::vector<char> copy(file.begin(), file.end());
    GElf_Ehdr header;
    ElfHandle elf = open_elf(copy, header);
    ElfFile result;
    result.relocatable_ = header.e_type == ET_REL;
    size_t names = 0;
    elf_getshdrstrndx(elf.get(), &names);
    for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf.get(), section));) {
        GElf_Shdr section_header;
        if (!gelf_getshdr(section, &section_header)) continue;
        const char *name = elf_strptr(elf.get(), names, section_header.sh_name);
        result.sections_.push_back({name ? name : "", section_header.sh_type, section_header.sh_addr,
                                    section_header.sh_size, section_bytes(section, section_header)});
    }
    result.symbols_ = read_symbols(elf.get());
    return result;
}

ElfFile ElfFile::read(const std::string &path) {
    try {
        return parse(read_whole_file(path, MAX_ELF_BYTES));
    } catch (const FileError &error) {
        throw FileError(path + ": " + error.what());
    }
}

const ElfFile::Section *ElfFile::section(std::string_view name) const {
    for (const auto &section : sections_) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

std::optional<uint64_t> ElfFile::symbol(std::string_view name) const {
    for (const auto &symbol : symbols_) {
        if (symbol.name == name && symbol.defined) return symbol.value;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> ElfFile::bytes_at(uint64_t address, uint64_t length) const {
    for (const auto &section : sections_) {
        if (section.bytes.empty() || address < section.address) continue;
        uint64_t offset = address - section.address;
        if (offset + length <= section.bytes.size()) {
            return std::vector<uint8_t>(section.bytes.begin() + offset, section.bytes.begin() + offset + length);
        }
    }
    return std::nullopt;
}

ProgramFile read_elf(std::span<const uint8_t> file, const SegmentCheck &check) {
    check_identity(file);
    std::vector<char> copy(file.begin(), file.end());
    GElf_Ehdr header;
    ElfHandle elf = open_elf(copy, header);
    if (header.e_machine != EM_ARM) {
        throw FileError("not an ARM image (machine " + std::to_string(header.e_machine) + ")");
    }
    check_executable(header);
    check_program_header_size(header);
    std::vector<SegmentView> pieces = loadable_segments(elf.get(), header, file);
    if (pieces.empty()) {
        throw FileError("no loadable segment");
    }
    if (check) check(pieces);
    check_apart(pieces);
    check_zeros(pieces);
    ProgramFile program;
    for (const auto &piece : pieces) {
        Segment segment{static_cast<uint32_t>(piece.address), {piece.bytes.begin(), piece.bytes.end()}};
        segment.bytes.resize(piece.size());
        program.segments.push_back(std::move(segment));
    }
    if (header.e_entry != 0) program.entry = static_cast<uint32_t>(header.e_entry);
    program.symbols = read_symbols(elf.get());
    return program;
}

}  // namespace common
