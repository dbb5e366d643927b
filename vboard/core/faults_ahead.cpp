#include "faults_ahead.h"

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

namespace vboard {

FaultsAhead::FaultsAhead(Engine &engine, std::function<void(uint32_t, uint32_t)> moved_base_reached,
                         std::function<void()> checks_emptied)
    : engine_(engine),
      moved_base_checks_(engine.handle(), std::move(moved_base_reached), std::move(checks_emptied)) {}

// The accesses of several words whose base register no instruction before
// them in the block changes: their addresses are known as the block begins,
// and the block checks them each time it runs. Each of the others is a
// moved base with a hook of its own; true if one is new, so the block must
// be translated again to take it.
bool FaultsAhead::find_base_checks(uint32_t at, uint32_t size, CodeBlocks::Block &block) {
    std::vector<uint8_t> code(size);
    if (!engine_.read(at, code)) return false;
    const std::vector<Disassembler::Instruction> instructions = disassembler().instructions(code, at, CoreRegisters{});
    struct Moved {
        uint32_t address, base, length;
    };
    std::vector<Moved> moved;
    uint32_t written = 0;
    for (size_t i = 0; i < instructions.size(); ++i) {
        const Disassembler::Instruction &instruction = instructions[i];
        const uint32_t base = instruction.address_registers;
        const bool checkable = instruction.words_only && std::has_single_bit(base) && (base & 0xA000) == 0;
        const auto base_number = static_cast<uint32_t>(std::countr_zero(base));
        if (checkable && (written & base) == 0 && block.base_checks < CodeBlocks::Block::MAX_BASE_CHECKS) {
            block.base_check[block.base_checks++] = {instruction.address, base_number};
        } else if (checkable) {
            const uint32_t next = i + 1 < instructions.size() ? instructions[i + 1].address : at + size;
            moved.push_back({instruction.address, base_number, std::min(next - instruction.address, uint32_t{4})});
        }
        written |= instruction.written_registers;
    }
    // Room first, so that the block's own checks are never emptied away.
    moved_base_checks_.make_room(moved.size());
    bool hooks_added = false;
    for (const Moved &check : moved) {
        hooks_added |= moved_base_checks_.add(check.address, check.base,
                                              std::span<const uint8_t>(code).subspan(check.address - at, check.length));
    }
    return hooks_added;
}

std::optional<uint32_t> FaultsAhead::unaligned_access(const CodeBlocks::Block &block) {
    for (uint32_t i = 0; i < block.base_checks; ++i) {
        const CodeBlocks::Block::BaseCheck &check = block.base_check[i];
        if ((engine_.reg(static_cast<CoreRegister>(check.base)) & 3) != 0) return check.address;
    }
    return std::nullopt;
}

const CodeBlocks::Block *FaultsAhead::checked_rom(uint32_t at, uint32_t size) const {
    auto checked = checked_rom_.find(at);
    return checked != checked_rom_.end() && checked->second.first == size ? &checked->second.second : nullptr;
}

Disassembler &FaultsAhead::disassembler() {
    if (!disassembler_) disassembler_ = std::make_unique<Disassembler>();
    return *disassembler_;
}

}  // namespace vboard
