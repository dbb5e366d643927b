/*
 * Reads an ELF file through libelf into plain vectors. read() walks the sections once, copying
 * names and contents, and takes the symbols from each symbol table it meets; the libelf handle and
 * the descriptor are gone when it returns. The lookups then search those copies in file order and
 * give the first match.
 */
#include "elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY)) {
        if (fd_ < 0) throw std::runtime_error(path + ": cannot open");
    }
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct ElfEnd {
    void operator()(Elf *elf) const { elf_end(elf); }
};

std::vector<uint8_t> contents(Elf_Scn *section, const GElf_Shdr &header) {
    // Such a section, .bss for one, has a size in its header but no bytes in the file, so size and
    // bytes.size() differ.
    if (header.sh_type == SHT_NOBITS) return {};
    Elf_Data *data = elf_getdata(section, nullptr);
    if (!data || !data->d_buf) return {};
    auto *begin = static_cast<const uint8_t *>(data->d_buf);
    // Copied because the buffer belongs to the libelf handle and goes with elf_end.
    return {begin, begin + data->d_size};
}

void read_symbols(Elf *elf, Elf_Scn *section, const GElf_Shdr &header, std::vector<ElfFile::Symbol> &symbols) {
    Elf_Data *data = elf_getdata(section, nullptr);
    // Entry 0 of a symbol table is the reserved null symbol. A table of 160 bytes with 16-byte
    // entries gives indexes 1 to 9.
    for (size_t i = 1; data && i < header.sh_size / header.sh_entsize; ++i) {
        GElf_Sym symbol;
        if (!gelf_getsym(data, static_cast<int>(i), &symbol)) continue;
        // For a symbol table, sh_link is the index of the string table that holds its names.
        const char *name = elf_strptr(elf, header.sh_link, symbol.st_name);
        symbols.push_back({name ? name : "", symbol.st_value, GELF_ST_BIND(symbol.st_info) != STB_LOCAL,
                           symbol.st_shndx != SHN_UNDEF});
    }
}

}  // namespace

ElfFile ElfFile::read(const std::string &path) {
    // libelf requires this call before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error(path + ": libelf is too old");
    FileDescriptor fd(path);
    // Declared after fd and so destroyed before it: elf_end runs while the descriptor is still
    // open.
    std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd.get(), ELF_C_READ, nullptr));
    GElf_Ehdr header;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &header)) {
        throw std::runtime_error(path + ": not an ELF file");
    }
    ElfFile file;
    file.relocatable_ = header.e_type == ET_REL;
    size_t names = 0;
    elf_getshdrstrndx(elf.get(), &names);
    for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf.get(), section));) {
        GElf_Shdr section_header;
        if (!gelf_getshdr(section, &section_header)) continue;
        const char *name = elf_strptr(elf.get(), names, section_header.sh_name);
        file.sections_.push_back({name ? name : "", section_header.sh_type, section_header.sh_addr,
                                  section_header.sh_size, contents(section, section_header)});
        if (section_header.sh_type == SHT_SYMTAB) read_symbols(elf.get(), section, section_header, file.symbols_);
    }
    return file;
}

// The pointer leads into sections_, so it is good only as long as this ElfFile is.
const ElfFile::Section *ElfFile::section(std::string_view name) const {
    for (const auto &section : sections_) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

std::optional<uint64_t> ElfFile::symbol(std::string_view name) const {
    for (const auto &symbol : symbols_) {
        // A relocatable object also lists symbols it merely refers to; their value is no address,
        // so they are passed over.
        if (symbol.name == name && symbol.defined) return symbol.value;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> ElfFile::bytes_at(uint64_t address, uint64_t length) const {
    for (const auto &section : sections_) {
        if (section.bytes.empty() || address < section.address) continue;
        uint64_t offset = address - section.address;
        // For a section at 0x100 with 0x20 bytes, address 0x110 and length 0x10 end exactly at its
        // end and fit; length 0x11 does not. A range that runs on into the next section is not
        // pieced together.
        if (offset + length <= section.bytes.size()) {
            return std::vector<uint8_t>(section.bytes.begin() + offset, section.bytes.begin() + offset + length);
        }
    }
    return std::nullopt;
}

}  // namespace testing_support
