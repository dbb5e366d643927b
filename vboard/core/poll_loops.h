// Which blocks of code are poll loops: a block that loads, tests and
// branches back to its own start, storing nothing and carrying nothing
// from one pass to the next (no register or flag that it reads before it
// writes it is written in it). Such a block does the same on every pass
// while what it loads stays the same: the firmware provably waits there.
// A loop that counts down, moves a pointer or stores anything can still end
// by itself, and is not one.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "disassembler.h"

namespace vboard {

// The block's instructions, decoded whole, from start.
bool is_poll_loop(std::span<const Disassembler::Instruction> block, uint32_t start, uint32_t size);

// The same, kept for each block asked about while its bytes stay the ones
// it was decoded from.
class PollLoops {
public:
    bool is_poll(uint32_t start, std::span<const uint8_t> code, Disassembler &disassembler);

private:
    // Beyond this many blocks the ones known are forgotten: only polls are
    // asked about, and a program has few.
    static constexpr size_t MAX_KNOWN = 4096;
    struct Known {
        std::vector<uint8_t> code;
        bool poll;
    };
    std::unordered_map<uint32_t, Known> known_;
};

}  // namespace vboard
