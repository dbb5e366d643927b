/*
 * Judges a block in one walk over its decoded instructions and caches the answer by start address,
 * beside a copy of the bytes. Changed bytes at a known start are decoded again and replace the
 * entry.
 */
#include "poll_loops.h"

#include <algorithm>

namespace vboard {

namespace {

constexpr uint32_t PC = 1u << 15;

}  // namespace

bool is_poll_loop(std::span<const Disassembler::Instruction> block, uint32_t start, uint32_t size) {
    if (block.empty()) return false;
    const Disassembler::Instruction &last = block.back();
    // Also turns down a block whose decoding stopped short of its end.
    if (last.address + last.size != start + size || last.branch_target != start) return false;
    bool loads = false;
    uint32_t written = 0, carried = 0;
    for (const Disassembler::Instruction &instruction : block) {
        if (instruction.effect) return false;
        loads |= instruction.access.has_value();
        // Reads are taken before this instruction's own writes: subs r0, r0, #1 puts r0 in both
        // masks and rules the loop out, while ldr r1, [r0] leaves r0 only carried and r1 only
        // written.
        carried |= instruction.read_registers & ~written;
        written |= instruction.written_registers;
    }
    // The pc is read for literals and written by the branch back: it is the
    // same at every pass.
    return loads && (carried & written & ~PC) == 0;
}

bool PollLoops::is_poll(uint32_t start, std::span<const uint8_t> code, Disassembler &disassembler) {
    if (auto known = known_.find(start); known != known_.end() && std::ranges::equal(known->second.code, code)) {
        return known->second.poll;
    }
    const bool poll = is_poll_loop(disassembler.instructions(code, start, CoreRegisters{}), start,
                                   static_cast<uint32_t>(code.size()));
    if (known_.size() >= MAX_KNOWN) known_.clear();
    known_[start] = {std::vector<uint8_t>(code.begin(), code.end()), poll};
    return poll;
}

}  // namespace vboard
