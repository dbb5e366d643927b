#include "fault_locator.h"

namespace vboard {

namespace {

bool could_make(const Disassembler::Instruction &instruction, uint32_t address, bool store) {
    const auto &access = instruction.access;
    return access && access->store == store && address - access->address < access->bytes;
}

}  // namespace

// The registers are those before the faulting instruction, so it is one
// whose access, worked out from them, covers the address. An earlier one
// may seem to as well, when its own registers moved on after it ran (a
// post-increment, say): had they not moved, it would have made the same
// access and faulted first. So the first candidate is the one, unless its
// address registers changed before a later candidate.
std::optional<uint32_t> faulting_instruction(std::span<const Disassembler::Instruction> block, uint32_t address,
                                             bool store) {
    for (size_t first = 0; first < block.size(); ++first) {
        if (!could_make(block[first], address, store)) continue;
        bool moved = false, superseded = false;
        for (size_t next = first; next < block.size() && !superseded; ++next) {
            superseded = next > first && moved && could_make(block[next], address, store);
            moved = moved || (block[next].written_registers & block[first].address_registers) != 0;
        }
        if (!superseded) return block[first].address;
    }
    return std::nullopt;
}

}  // namespace vboard
