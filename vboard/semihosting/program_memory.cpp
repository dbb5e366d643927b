/*
 * Gives semihosting checked access to the memory of the emulated program. Reads and writes pass
 * through inside, which admits a range only if it fits in a single region, before they reach the
 * core. A failure comes back as false or an empty optional, for the caller to report to the
 * program.
 */
#include "program_memory.h"

namespace vboard {

namespace {

constexpr uint32_t WORD_BYTES = 4;

}  // namespace

bool ProgramMemory::inside(uint32_t address, uint32_t length, bool for_writing) const {
    for (const Region &region : board_.memory_regions()) {
        if (region.kind == Region::Kind::DEVICE || (for_writing && region.kind != Region::Kind::RAM)) continue;
        // In 64 bits offset + length cannot wrap. With a base of 0x20000000 and a size of 0x10000,
        // address 0x2000FFFC has offset 65532: 4 bytes end at 65536 and fit, 8 do not.
        const uint64_t offset = uint64_t{address} - region.base;
        if (address >= region.base && offset + length <= region.size) return true;
    }
    return false;
}

bool ProgramMemory::read(uint32_t address, std::span<uint8_t> bytes) {
    return readable(address, static_cast<uint32_t>(bytes.size())) && board_.core().read_memory(address, bytes);
}

bool ProgramMemory::write(uint32_t address, std::span<const uint8_t> bytes) {
    return writable(address, static_cast<uint32_t>(bytes.size())) && board_.core().write_memory(address, bytes);
}

std::optional<uint32_t> ProgramMemory::word(uint32_t address) {
    uint8_t bytes[WORD_BYTES];
    if (address % WORD_BYTES != 0 || !read(address, bytes)) return std::nullopt;
    // Little-endian, lowest byte first: 78 56 34 12 becomes 0x12345678. write_word is the inverse.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool ProgramMemory::write_word(uint32_t address, uint32_t value) {
    const uint8_t bytes[WORD_BYTES] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return address % WORD_BYTES == 0 && write(address, bytes);
}

std::optional<std::string> ProgramMemory::text(uint32_t address, uint32_t length) {
    // Checked before the string is allocated, since length comes from the program and may be close
    // to 4 GiB.
    if (!readable(address, length)) return std::nullopt;
    std::string bytes(length, '\0');
    if (!read(address, std::span(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size()))) return std::nullopt;
    return bytes;
}

// Byte by byte up to the NUL: a string may end right before the end of
// its memory, where a longer read would fail.
std::optional<std::string> ProgramMemory::c_string(uint32_t address, uint32_t most) {
    std::string bytes;
    // The NUL has to be among the first most bytes: with most = 4, "abc" is returned, while "abcd"
    // ends the loop and counts as an error.
    for (uint32_t at = address; bytes.size() < most; ++at) {
        uint8_t byte = 0;
        if (!read(at, std::span(&byte, 1))) return std::nullopt;
        if (byte == 0) return bytes;
        bytes.push_back(static_cast<char>(byte));
    }
    return std::nullopt;
}

}  // namespace vboard
