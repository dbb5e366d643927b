#include "fault_locator.h"

namespace vboard {

namespace {

bool could_make(const Disassembler::Instruction &instruction, uint32_t address, bool store) {
    const auto &access = instruction.access;
    return access && access->store == store && address - access->address < access->bytes;
}

constexpr uint32_t PC_BIT = 1u << 15;

// A load from the literal pool into one register that today's registers
// show has not run yet: what it loads is known, and the register holds
// something else.
bool literal_load_not_run(const Disassembler::Instruction &instruction, const CoreRegisters &registers,
                          const LiteralReader &literal) {
    const auto &access = instruction.access;
    const uint32_t written = instruction.written_registers;
    if (!literal || !access || access->store || access->bytes != 4 || instruction.address_registers != PC_BIT ||
        written == 0 || (written & (written - 1)) != 0) {
        return false;
    }
    const std::optional<uint32_t> value = literal(access->address);
    return value && registers[static_cast<unsigned>(__builtin_ctz(written))] != *value;
}

}  // namespace

// The registers are those before the faulting instruction, so it is one
// whose access, worked out from them, covers the address. An earlier one
// may seem to as well, when its own registers moved on after it ran (a
// post-increment, say): had they not moved, it would have made the same
// access and faulted first. So the first candidate is the one, unless its
// address registers changed before a later candidate. A load from the
// literal pool that has not run yet (its register does not hold what it
// loads) marks the end of what ran: no candidate after it faulted.
std::optional<uint32_t> faulting_instruction(std::span<const Disassembler::Instruction> block, uint32_t address,
                                             bool store, const CoreRegisters &registers, const LiteralReader &literal) {
    for (size_t first = 0; first < block.size(); ++first) {
        if (!could_make(block[first], address, store)) continue;
        bool moved = false, superseded = false;
        for (size_t next = first; next < block.size() && !superseded; ++next) {
            if (next > first && literal_load_not_run(block[next], registers, literal)) break;
            superseded = next > first && moved && could_make(block[next], address, store);
            moved = moved || (block[next].written_registers & block[first].address_registers) != 0;
        }
        if (!superseded) return block[first].address;
    }
    return std::nullopt;
}

}  // namespace vboard
