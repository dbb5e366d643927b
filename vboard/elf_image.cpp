/*
 * Turns a 32-bit ARM ELF file into segments to program and two symbol tables, then answers lookups
 * from them. Loading checks the header, copies the file bytes of the loadable segments, and walks
 * the symbol tables, throwing with the path in the message on failure. One table keeps raw names
 * and values for lookup by name; the other keeps readable names by address with bit 0 clear, which
 * is what turns an address into a name plus offset.
 */
#include "elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vboard {

namespace {

struct FileCloser {
    void operator()(int *fd) const {
        ::close(*fd);
        delete fd;
    }
};

struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};

// "_ZN12_GLOBAL__N_18getvalueEPKcPmi" reads as "getvalue".
std::string readable_name(const char *name) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        return name;
    }
    std::string text = demangled;
    std::free(demangled);
    const std::string anonymous = "(anonymous namespace)::";
    // This prefix has to go before the cut at the first parenthesis, since it starts with one
    // itself and the cut would leave an empty name.
    if (text.rfind(anonymous, 0) == 0) {
        text.erase(0, anonymous.size());
    }
    if (auto parameters = text.find('('); parameters != std::string::npos) {
        text.erase(parameters);
    }
    return text;
}

[[noreturn]] void fail(const std::string &path, const std::string &what) {
    throw std::runtime_error(path + ": " + what);
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        fail(path, "libelf is too old");
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fail(path, "cannot open");
    }
    std::unique_ptr<int, FileCloser> file(new int(fd));
    // Declared after the file owner, so that on return or throw elf_end runs before the descriptor
    // is closed.
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
    GElf_Ehdr header;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &header)) {
        fail(path, "not an ELF file");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_ARM) {
        fail(path, "not a 32-bit ARM image");
    }

    ElfImage image;
    size_t count = 0;
    elf_getphdrnum(elf.get(), &count);
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr program;
        // A segment with no file bytes, such as one holding only zeroed data, has nothing to
        // program.
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &program) || program.p_type != PT_LOAD ||
            program.p_filesz == 0) {
            continue;
        }
        Segment segment{static_cast<uint32_t>(program.p_paddr), std::vector<uint8_t>(program.p_filesz)};
        if (::pread(fd, segment.bytes.data(), program.p_filesz, static_cast<off_t>(program.p_offset)) !=
            static_cast<ssize_t>(program.p_filesz)) {
            fail(path, "truncated segment");
        }
        image.segments_.push_back(std::move(segment));
    }

    for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf.get(), section)) != nullptr;) {
        GElf_Shdr section_header;
        if (!gelf_getshdr(section, &section_header) || section_header.sh_type != SHT_SYMTAB) {
            continue;
        }
        Elf_Data *data = elf_getdata(section, nullptr);
        size_t symbols = section_header.sh_size / section_header.sh_entsize;
        for (size_t i = 0; data && i < symbols; ++i) {
            GElf_Sym symbol;
            gelf_getsym(data, static_cast<int>(i), &symbol);
            const char *name = elf_strptr(elf.get(), section_header.sh_link, symbol.st_name);
            if (!name || !*name || name[0] == '$') {
                continue;  // mapping symbols mark code and data, they name nothing
            }
            auto value = static_cast<uint32_t>(symbol.st_value);
            // The first symbol of a name wins, as emplace leaves an existing entry alone.
            // Undefined and absolute symbols are kept here too, but get no code label below.
            image.symbols_.emplace(name, value);
            int type = GELF_ST_TYPE(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS) {
                continue;
            }
            // A function names its address before any plain label there.
            if (type == STT_FUNC) {
                // Assignment replaces a plain label already there, while the emplace below never
                // replaces a function. A Thumb function with value 0x101 is filed under 0x100.
                image.code_labels_[value & ~1u] = readable_name(name);
            } else if (type == STT_NOTYPE) {
                image.code_labels_.emplace(value & ~1u, readable_name(name));
            }
        }
    }
    if (image.segments_.empty()) {
        fail(path, "nothing to load");
    }
    return image;
}

std::optional<uint32_t> ElfImage::symbol(std::string_view name) const {
    auto found = symbols_.find(name);
    if (found == symbols_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string ElfImage::describe(uint32_t address) const {
    bool in_image = false;
    for (const auto &segment : segments_) {
        // One unsigned comparison checks both ends: for a segment at 0x1000, address 0xfff wraps
        // to 0xffffffff, which is not below the size.
        in_image |= address - segment.address < segment.bytes.size();
    }
    if (!in_image) {
        return "";
    }
    // The first label above the address, so the one before it is the nearest at or below. With
    // labels at 0x100 and 0x120, address 0x112 gives the first and "+0x12".
    auto after = code_labels_.upper_bound(address);
    if (after == code_labels_.begin()) {
        return "";
    }
    auto label = std::prev(after);
    uint32_t offset = address - label->first;
    if (offset > 0x10000) {
        return "";
    }
    if (offset == 0) {
        return label->second;
    }
    // Room enough, as the offset is at most 0x10000 here: "+0x10000" takes nine bytes with its
    // terminator.
    char text[16];
    std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(offset));
    return label->second + text;
}

}  // namespace vboard
