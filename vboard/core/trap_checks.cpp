/*
 * Keeps one hook over all code while a trap is wanted, and works out before each instruction
 * whether it would trap. apply() brings the hook in line with wanted_; look_at then takes the
 * instruction's kind from a cache checked against its bytes, and reads registers only for a kind
 * whose trap is on.
 */
#include "trap_checks.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <span>

namespace vboard {

bool TrapChecks::apply() {
    if (!change_pending()) return false;
    // A change is pending, so a hook in place here means that no trap is wanted any more.
    if (hook_ != 0) {
        uc_hook_del(uc_, hook_);
        hook_ = 0;
        return true;
    }
    uc_hook hook = 0;
    // A begin above the end, 1 and 0, is Unicorn's way to hook every address. If it is refused,
    // hook_ stays 0 and the change stays pending for the next call.
    if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_instruction), this, 1, 0) != UC_ERR_OK) {
        return false;
    }
    hook_ = hook;
    if (!disassembler_) disassembler_ = std::make_unique<Disassembler>();
    return true;
}

// The engine skips the hook of an instruction whose IT condition fails,
// as the chip skips its trap.
void TrapChecks::on_instruction(uc_struct *, uint64_t address, uint32_t size, void *self) {
    static_cast<TrapChecks *>(self)->look_at(static_cast<uint32_t>(address), size);
}

void TrapChecks::look_at(uint32_t address, uint32_t size) {
    // The hook outlasts the wish for it until apply() runs.
    if (!wanted_.any() || size > 4) return;
    uint8_t encoding[4] = {};
    if (uc_mem_read(uc_, address, encoding, size) != UC_ERR_OK) return;
    const Seen &instruction = seen(address, encoding, size);
    if (instruction.kind == Kind::DIVIDE && wanted_.divide_by_zero) {
        // Starts at 1 so that a failed read does not pass for a zero divisor.
        uint32_t divisor = 1;
        uc_reg_read(uc_, UC_ARM_REG_R0 + static_cast<int>(instruction.divisor), &divisor);
        if (divisor == 0) reached_(address, FaultStatus::Kind::DIVIDE_BY_ZERO);
    } else if (instruction.kind == Kind::ACCESS && wanted_.unaligned && unaligned(address, instruction)) {
        reached_(address, FaultStatus::Kind::UNALIGNED);
    }
}

// Accesses of several words fault unaligned whatever CCR says, and the
// core checks those already; the exclusive ones the engine faults itself.
const TrapChecks::Seen &TrapChecks::seen(uint32_t address, const uint8_t *encoding, uint32_t size) {
    Seen &entry = seen_[address];
    // A new entry has size 0, so it matches no real instruction and is decoded below.
    if (entry.size == size && std::equal(encoding, encoding + size, entry.encoding)) return entry;
    // Stored before decoding, so bytes that do not decode are remembered as NONE.
    entry = Seen{size, {}, Kind::NONE, 0};
    std::copy(encoding, encoding + size, entry.encoding);
    const auto decoded = disassembler_->instructions(std::span<const uint8_t>(encoding, size), address, CoreRegisters{});
    if (decoded.empty()) return entry;
    const Disassembler::Instruction &instruction = decoded.front();
    if (instruction.divisor) {
        entry.kind = Kind::DIVIDE;
        entry.divisor = *instruction.divisor;
    } else if (instruction.access && !instruction.words_only && instruction.access->bytes > 1) {
        entry.kind = Kind::ACCESS;
    }
    return entry;
}

// The address from the registers as they are before the instruction runs.
bool TrapChecks::unaligned(uint32_t address, const Seen &instruction) {
    CoreRegisters registers{};
    for (unsigned n = 0; n < 13; ++n) uc_reg_read(uc_, UC_ARM_REG_R0 + static_cast<int>(n), &registers[n]);
    uc_reg_read(uc_, UC_ARM_REG_SP, &registers[13]);
    uc_reg_read(uc_, UC_ARM_REG_LR, &registers[14]);
    registers[15] = address;
    // Decoded again with the live registers, as the cached kind says nothing of the address, which
    // may differ at each run.
    const auto decoded = disassembler_->instructions(
        std::span<const uint8_t>(instruction.encoding, instruction.size), address, registers);
    if (decoded.empty() || !decoded.front().access) return false;
    const Disassembler::Access &access = *decoded.front().access;
    // A word at 0x20000002 leaves 2 and traps; a half-word there leaves 0 and does not.
    return access.address % access.bytes != 0;
}

}  // namespace vboard
