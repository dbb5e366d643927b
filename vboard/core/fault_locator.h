// Which instruction of a block made a data access fail. The engine ends
// such a run with the registers as they were just before the faulting
// instruction, but with its pc still at the start of the block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "disassembler.h"

namespace vboard {

// The address of the instruction that made the failed access at `address`,
// from the block's instructions decoded with today's registers; nullopt
// when none of them could have. literal reads a word of the code's literal
// pool, where it can.
using LiteralReader = std::function<std::optional<uint32_t>(uint32_t address)>;
std::optional<uint32_t> faulting_instruction(std::span<const Disassembler::Instruction> block, uint32_t address,
                                             bool store, const CoreRegisters &registers = {},
                                             const LiteralReader &literal = {});

}  // namespace vboard
