// Capstone's handle for Thumb code of an M-profile core: the text of an
// instruction for reports, and each instruction's memory access and the
// registers it writes, for working out which instruction faulted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vboard {

// The registers r0 to r15 as they are now.
using CoreRegisters = std::array<uint32_t, 16>;

class Disassembler {
public:
    // What one instruction reads or writes, worked out from the registers
    // as they are before it runs.
    struct Access {
        bool store;
        uint32_t address;
        uint32_t bytes;
    };
    struct Instruction {
        uint32_t address;
        std::optional<Access> access;
        uint32_t address_registers;  // bit n: rn takes part in the access's address
        // bit n: rn is written, the base's write-back included; FLAGS: the
        // instruction sets the condition flags.
        uint32_t written_registers;
        // An access of several words (LDM, STM, LDRD, STRD, PUSH, POP), which
        // needs a word-aligned address.
        bool words_only = false;
        // SDIV and UDIV: the register that holds the divisor.
        std::optional<unsigned> divisor;
        uint32_t size = 2;  // bytes
        uint32_t read_registers = 0;  // bit n: rn is read; FLAGS: a condition or carry is
        std::optional<uint32_t> branch_target;  // a branch to a fixed address
        // It does more than load and write registers and flags: a store, a
        // call, a change of the core's state (SVC, MSR, CPS, a hint, IT).
        bool effect = false;
    };
    static constexpr uint32_t FLAGS = 1u << 16;

    Disassembler();
    ~Disassembler();
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    // "ldrb r0, [r0]", or "" if the bytes hold no instruction.
    std::string first_instruction(std::span<const uint8_t> code, uint32_t address);
    // Every instruction of the code, up to the first that does not decode.
    std::vector<Instruction> instructions(std::span<const uint8_t> code, uint32_t address,
                                          const CoreRegisters &registers);

private:
    size_t handle_ = 0;  // capstone's csh
    bool ok_ = false;
};

}  // namespace vboard
