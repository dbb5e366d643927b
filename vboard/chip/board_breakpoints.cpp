// BKPT instructions the program runs. On the chip a BKPT with no debugger
// to halt the core escalates to a lockup with faults masked; a server set
// by the host (semihosting, say) takes the place of that debugger.
#include "board.h"
#include "board_memory.h"

namespace vboard {

namespace {

// Thumb BKPT #imm8: 1011 1110 iiii iiii (ARMv7-M Architecture Reference
// Manual, A7.7.17).
constexpr uint32_t BKPT_MASK = 0xFF00;
constexpr uint32_t BKPT_OPCODE = 0xBE00;
constexpr uint32_t BKPT_BYTES = 2;

}  // namespace

std::optional<Board::Breakpoint> Board::serve_breakpoint(const Core::Halt &halt) {
    if (!breakpoint_server_ || halt.status.kind != FaultStatus::Kind::ESCALATED) return std::nullopt;
    const std::optional<uint32_t> code = bus_peek(*this, halt.fault_pc, BKPT_BYTES);
    if (!code || (*code & BKPT_MASK) != BKPT_OPCODE) return std::nullopt;
    // What the firmware sent before the BKPT comes out before whatever
    // the server prints.
    line_.flush();
    core_.set_reg(CoreRegister::PC, halt.fault_pc);
    Breakpoint served = breakpoint_server_(static_cast<uint8_t>(*code));
    if (served.next == Breakpoint::Next::UNSERVED) return std::nullopt;
    next_pc_ = halt.fault_pc + BKPT_BYTES;
    core_.set_reg(CoreRegister::PC, next_pc_);
    if (served.next == Breakpoint::Next::EXIT) exit_status_ = served.exit_status;
    return served;
}

}  // namespace vboard
