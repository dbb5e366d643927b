// Image files made in the test: a minimal ARM ELF with the program headers
// a case needs (and a hook to spoil them), an Intel HEX text, and the
// built firmware read back as bytes.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "build_files.h"

namespace testing_support {

struct FileSegment {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

using Bytes = std::vector<uint8_t>;

inline Bytes read_bytes(const std::string &path) {
    std::string contents = file_contents(path);
    return {contents.begin(), contents.end()};
}

inline void write_bytes(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void append(Bytes &bytes, const T &value) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// The header, one program header per segment, then the segments' bytes.
// spoil() sees the headers as they are about to be written.
inline Bytes make_elf(const std::vector<FileSegment> &segments,
                      const std::function<void(Elf32_Ehdr &, std::vector<Elf32_Phdr> &)> &spoil = {}) {
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = static_cast<Elf32_Half>(segments.size());
    std::vector<Elf32_Phdr> programs;
    uint32_t offset = sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr);
    for (const auto &segment : segments) {
        Elf32_Phdr program{};
        program.p_type = PT_LOAD;
        program.p_offset = offset;
        program.p_vaddr = program.p_paddr = segment.address;
        program.p_filesz = program.p_memsz = static_cast<uint32_t>(segment.bytes.size());
        program.p_flags = PF_R | PF_X;
        programs.push_back(program);
        offset += program.p_filesz;
    }
    if (spoil) spoil(header, programs);
    Bytes file;
    append(file, header);
    for (const auto &program : programs) append(file, program);
    for (const auto &segment : segments) file.insert(file.end(), segment.bytes.begin(), segment.bytes.end());
    return file;
}

inline std::string ihex_record(uint8_t type, uint16_t offset, const uint8_t *data, size_t length) {
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](unsigned byte) {
        const char *digits = "0123456789ABCDEF";
        line += digits[byte >> 4 & 0xF];
        line += digits[byte & 0xF];
        sum += byte;
    };
    put(static_cast<unsigned>(length));
    put(offset >> 8);
    put(offset & 0xFF);
    put(type);
    for (size_t i = 0; i < length; ++i) put(data[i]);
    put((0x100 - sum % 256) % 256);
    return line + "\n";
}

// As objcopy -O ihex writes it: an extended linear address record for each
// 64 KiB, data records of 16 bytes, and the end-of-file record.
inline std::string make_ihex(const std::vector<FileSegment> &segments) {
    std::string text;
    for (const auto &segment : segments) {
        int upper = -1;
        size_t length = 0;
        for (size_t at = 0; at < segment.bytes.size(); at += length) {
            uint32_t address = segment.address + static_cast<uint32_t>(at);
            if (static_cast<int>(address >> 16) != upper) {
                upper = static_cast<int>(address >> 16);
                const uint8_t high[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
                text += ihex_record(4, 0, high, 2);
            }
            // A record stays inside its 64 KiB.
            length = std::min<size_t>({16, segment.bytes.size() - at, 0x10000 - (address & 0xFFFF)});
            text += ihex_record(0, address & 0xFFFF, segment.bytes.data() + at, length);
        }
    }
    return text + ":00000001FF\n";
}

}  // namespace testing_support
