// A lockup as the board records it: the fault's status for the core's
// registers, the place named by the image's symbols, and the core's state
// for the report.
#include "board.h"

namespace vboard {

void Board::lock_up(Lockup::Cause cause, std::string what, uint32_t at, FaultStatus status) {
    lockup_ = Lockup{cause, std::move(what), at, describe(at), status};
    system_control_.record_fault(status);
}

LockupState Board::lockup_state() {
    LockupState state;
    for (unsigned i = 0; i < state.registers.size(); ++i) {
        state.registers[i] = core_.reg(static_cast<CoreRegister>(i));
    }
    if (lockup_) state.lockup = *lockup_;
    const uint32_t at = state.registers[static_cast<unsigned>(CoreRegister::PC)];
    for (size_t length : {4u, 2u}) {
        std::vector<uint8_t> code(length);
        if (core_.read_memory(at, code)) {
            state.code = std::move(code);
            break;
        }
    }
    state.symbol = describe(at);
    return state;
}

std::string Board::where(uint32_t at) const {
    std::string label = describe(at);
    return label.empty() ? "" : " (" + label + ")";
}

// The firmware's own symbols first; a loaded program's where the firmware
// has none, the latest placed first, as it is the one in memory.
std::string Board::describe(uint32_t address) const {
    std::string label = image_.describe(address);
    for (auto program = labelled_programs_.begin(); label.empty() && program != labelled_programs_.end(); ++program) {
        label = program->describe(address);
    }
    return label;
}

}  // namespace vboard
