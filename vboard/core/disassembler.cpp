/*
 * Decodes Thumb code with capstone, either to the text of one instruction or to records of what
 * each instruction reads, writes and accesses in memory. For a record, capstone's register lists
 * and flags are gathered first, then the access is worked out from the operands and the register
 * values the caller passes in; both steps add to the same set of written registers. Those values
 * are not carried forward from one instruction to the next, so an address holds only if its
 * registers still have them at that instruction. When capstone cannot be opened, both calls give
 * empty results.
 */
#include "disassembler.h"

#include <capstone/capstone.h>

namespace vboard {

namespace {

// What the instruction's id alone tells of its access; the address, and a list's length, come from
// the operands in find_access().
struct Shape {
    bool store;
    uint32_t bytes;  // 0: a register list, four bytes each
    bool descending;  // a list stored below the base
};

// tbb and tbh count as loads because they read their branch offset from a table in memory. An id
// not listed here gets no access and no address registers.
std::optional<Shape> shape_of(unsigned id) {
    switch (id) {
    case ARM_INS_LDRB: case ARM_INS_LDRBT: case ARM_INS_LDRSB: case ARM_INS_LDRSBT: case ARM_INS_LDREXB:
    case ARM_INS_TBB: return Shape{false, 1, false};
    case ARM_INS_LDRH: case ARM_INS_LDRHT: case ARM_INS_LDRSH: case ARM_INS_LDRSHT: case ARM_INS_LDREXH:
    case ARM_INS_TBH: return Shape{false, 2, false};
    case ARM_INS_LDR: case ARM_INS_LDRT: case ARM_INS_LDREX: return Shape{false, 4, false};
    case ARM_INS_LDRD: return Shape{false, 8, false};
    case ARM_INS_STRB: case ARM_INS_STRBT: case ARM_INS_STREXB: return Shape{true, 1, false};
    case ARM_INS_STRH: case ARM_INS_STRHT: case ARM_INS_STREXH: return Shape{true, 2, false};
    case ARM_INS_STR: case ARM_INS_STRT: case ARM_INS_STREX: return Shape{true, 4, false};
    case ARM_INS_STRD: return Shape{true, 8, false};
    case ARM_INS_LDM: case ARM_INS_POP: return Shape{false, 0, false};
    case ARM_INS_LDMDB: return Shape{false, 0, true};
    case ARM_INS_STM: return Shape{true, 0, false};
    case ARM_INS_STMDB: case ARM_INS_PUSH: return Shape{true, 0, true};
    default: return std::nullopt;
    }
}

// r0 to r15 by number, or -1 for any other register.
int register_number(int reg) {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return reg - ARM_REG_R0;
    if (reg == ARM_REG_SP) return 13;
    if (reg == ARM_REG_LR) return 14;
    if (reg == ARM_REG_PC) return 15;
    return -1;
}

// A register outside r0 to r15, or capstone's "no register", gives no bit, so callers can OR in an
// absent index without testing for it.
uint32_t register_bit(int reg) {
    int number = register_number(reg);
    return number < 0 ? 0 : 1u << number;
}

// A register's value as the instruction at `address` sees it: the pc reads
// as the instruction's address plus 4, word-aligned for an address.
uint32_t value_of(int reg, const CoreRegisters &registers, uint32_t address) {
    // At 0x08000102 the pc reads as 0x08000106, aligned down to 0x08000104. The pc is always
    // derived this way, so entry 15 of the registers passed in is never used.
    int number = register_number(reg);
    if (number == 15) return (address + 4) & ~3u;
    return number < 0 ? 0 : registers[static_cast<size_t>(number)];
}

// Needs capstone's detail switched on, as the operands are read from it. An instruction that is no
// load or store leaves the record untouched.
void find_access(const cs_insn &insn, const CoreRegisters &registers, Disassembler::Instruction &out) {
    std::optional<Shape> shape = shape_of(insn.id);
    if (!shape) return;
    const cs_arm &arm = insn.detail->arm;
    const auto address = static_cast<uint32_t>(insn.address);
    if (shape->bytes == 0) {
        // push and pop name only the list; ldm and stm the base first.
        const bool stack = insn.id == ARM_INS_PUSH || insn.id == ARM_INS_POP;
        const int base = stack ? ARM_REG_SP : arm.operands[0].reg;
        // ldm and stm have their base among the operands, so it is not counted: a base and two
        // listed registers make 8 bytes.
        const uint32_t bytes = 4u * static_cast<uint32_t>(arm.op_count - (stack ? 0 : 1));
        const uint32_t at = value_of(base, registers, address);
        // The access is given by its lowest address: push {r4, lr} with sp at 0x20001000 covers 8
        // bytes from 0x20000FF8, while a pop starts at sp itself.
        out.access = Disassembler::Access{shape->store, shape->descending ? at - bytes : at, bytes};
        out.address_registers = register_bit(base);
        out.words_only = true;
        // push and pop move sp without any write-back mark. Leaving the base out would let
        // Core::window_mark() go on using its old value as known.
        if (arm.writeback || stack) out.written_registers |= register_bit(base);
        return;
    }
    for (int i = 0; i < arm.op_count; ++i) {
        const cs_arm_op &op = arm.operands[i];
        if (op.type != ARM_OP_MEM) continue;
        // An offset after the brackets is added after the access.
        const bool post_indexed = i + 1 < arm.op_count;
        uint32_t at = value_of(op.mem.base, registers, address);
        if (!post_indexed) {
            // A displacement of -4 becomes 0xFFFFFFFC, and adding it wraps to four below the base.
            uint32_t offset = static_cast<uint32_t>(op.mem.disp);
            if (op.mem.index != ARM_REG_INVALID) {
                // An index replaces the displacement: base 0x20000000 with an index of 3 shifted
                // left by 2 gives 0x2000000C.
                offset = value_of(op.mem.index, registers, address) << op.mem.lshift;
            }
            // tbh doubles its index whatever the text says.
            if (insn.id == ARM_INS_TBH && op.mem.lshift == 0) offset <<= 1;
            at = op.subtracted || op.mem.scale < 0 ? at - offset : at + offset;
        }
        out.access = Disassembler::Access{shape->store, at, shape->bytes};
        out.address_registers = register_bit(op.mem.base) | register_bit(op.mem.index);
        out.words_only = shape->bytes == 8;
        if (arm.writeback || post_indexed) out.written_registers |= register_bit(op.mem.base);
        return;
    }
}

// Instructions that change more than registers, flags and what they load.
bool has_effect(unsigned id) {
    // Exclusive loads are here because they set the monitor that a later exclusive store depends
    // on. Stores are not: instructions() adds them from the access found.
    switch (id) {
    case ARM_INS_SVC: case ARM_INS_BKPT: case ARM_INS_MSR: case ARM_INS_CPS: case ARM_INS_WFI: case ARM_INS_WFE:
    case ARM_INS_SEV: case ARM_INS_YIELD: case ARM_INS_IT: case ARM_INS_UDF: case ARM_INS_BL: case ARM_INS_BLX:
    case ARM_INS_CLREX: case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH:
        return true;
    default: return false;
    }
}

// What an instruction reads and writes beside its access: the registers
// capstone names, and the condition flags, which it leaves out of its lists
// for the short forms and for conditions.
void find_registers(csh handle, const cs_insn &insn, Disassembler::Instruction &out) {
    cs_regs read{}, written{};
    uint8_t read_count = 0, written_count = 0;
    if (cs_regs_access(handle, &insn, read, &read_count, written, &written_count) == CS_ERR_OK) {
        for (uint8_t r = 0; r < read_count; ++r) {
            // The flags have a bit of their own, as register_bit() would drop the status register.
            out.read_registers |= read[r] == ARM_REG_CPSR ? Disassembler::FLAGS : register_bit(read[r]);
        }
        for (uint8_t w = 0; w < written_count; ++w) {
            out.written_registers |= written[w] == ARM_REG_CPSR ? Disassembler::FLAGS : register_bit(written[w]);
        }
    }
    const cs_arm &arm = insn.detail->arm;
    if (arm.update_flags) out.written_registers |= Disassembler::FLAGS;
    // Anything conditional depends on the flags, as do the instructions that take in the carry.
    // Core::window_mark() relies on this to turn down a load that may not happen.
    if ((arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID) || insn.id == ARM_INS_ADC || insn.id == ARM_INS_SBC ||
        insn.id == ARM_INS_RRX) {
        out.read_registers |= Disassembler::FLAGS;
    }
    // The target is the last operand, since cbz and cbnz name the tested register first. Calls and
    // branches through a register get no target.
    if ((insn.id == ARM_INS_B || insn.id == ARM_INS_CBZ || insn.id == ARM_INS_CBNZ) && arm.op_count > 0 &&
        arm.operands[arm.op_count - 1].type == ARM_OP_IMM) {
        out.branch_target = static_cast<uint32_t>(arm.operands[arm.op_count - 1].imm);
    }
}

}  // namespace

Disassembler::Disassembler() {
    csh handle = 0;
    ok_ = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) == CS_ERR_OK;
    // Without this option capstone leaves each instruction's detail null, and the helpers above
    // read through it.
    if (ok_) cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = handle;
}

Disassembler::~Disassembler() {
    if (ok_) {
        // cs_close() clears the handle through the pointer it is given, so it gets a local copy.
        csh handle = handle_;
        cs_close(&handle);
    }
}

std::string Disassembler::first_instruction(std::span<const uint8_t> code, uint32_t address) {
    if (!ok_ || code.empty()) return "";
    cs_insn *instruction = nullptr;
    size_t count = cs_disasm(handle_, code.data(), code.size(), address, 1, &instruction);
    std::string text;
    if (count > 0) {
        // The space is added only when there are operands, so a plain nop has none trailing. Bytes
        // that do not decode leave the text empty.
        text = std::string(instruction->mnemonic) + (instruction->op_str[0] ? " " : "") + instruction->op_str;
    }
    cs_free(instruction, count);
    return text;
}

std::vector<Disassembler::Instruction> Disassembler::instructions(std::span<const uint8_t> code, uint32_t address,
                                                                  const CoreRegisters &registers) {
    std::vector<Instruction> decoded;
    if (!ok_ || code.empty()) return decoded;
    cs_insn *insns = nullptr;
    // A count of 0 means as many as there are, but capstone stops at the first bytes it cannot
    // decode, so the result may cover less than the code given.
    size_t count = cs_disasm(handle_, code.data(), code.size(), address, 0, &insns);
    for (size_t i = 0; i < count; ++i) {
        Instruction instruction{};
        instruction.address = static_cast<uint32_t>(insns[i].address);
        instruction.size = insns[i].size;
        find_registers(handle_, insns[i], instruction);
        find_access(insns[i], registers, instruction);
        const cs_arm &arm = insns[i].detail->arm;
        // sdiv r0, r1 and sdiv r0, r0, r1 both record register 1.
        if ((insns[i].id == ARM_INS_SDIV || insns[i].id == ARM_INS_UDIV) && arm.op_count > 0) {
            // The divisor comes last, in the two-operand form too.
            const int divisor = register_number(arm.operands[arm.op_count - 1].reg);
            if (divisor >= 0) instruction.divisor = static_cast<unsigned>(divisor);
        }
        // Comes after find_access(), whose result decides whether this is a store.
        instruction.effect = has_effect(insns[i].id) || (instruction.access && instruction.access->store);
        decoded.push_back(instruction);
    }
    cs_free(insns, count);
    return decoded;
}

}  // namespace vboard
