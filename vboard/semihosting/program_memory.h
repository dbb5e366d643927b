// The program's memory as semihosting reaches it: parameter blocks, names
// and buffers the program points at. Every range is checked to lie inside
// one memory (flash or RAM) first, so that a wild pointer or a huge length
// is an error for the program, never a peripheral's register read by
// mistake nor a host allocation of gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board.h"

namespace vboard {

class ProgramMemory {
public:
    explicit ProgramMemory(Board &board) : board_(board) {}

    // false where [address, address + length) is not all in one memory.
    bool readable(uint32_t address, uint32_t length) const { return inside(address, length, false); }
    bool writable(uint32_t address, uint32_t length) const { return inside(address, length, true); }
    bool read(uint32_t address, std::span<uint8_t> bytes);
    bool write(uint32_t address, std::span<const uint8_t> bytes);
    // A word of a parameter block, which must be aligned.
    std::optional<uint32_t> word(uint32_t address);
    bool write_word(uint32_t address, uint32_t value);
    // length bytes, or up to the first NUL within most bytes.
    std::optional<std::string> text(uint32_t address, uint32_t length);
    std::optional<std::string> c_string(uint32_t address, uint32_t most);

private:
    bool inside(uint32_t address, uint32_t length, bool for_writing) const;

    Board &board_;
};

}  // namespace vboard
