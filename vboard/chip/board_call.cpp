// A routine of the image called by its symbol, as a test calls a C
// function: arguments in r0 to r3, back when it returns to a magic address.
#include <stdexcept>

#include "board.h"

namespace vboard {

namespace {

// Below the stack pointer as the call finds it, so that the routine's
// frame does not overwrite what the interrupted code keeps there.
constexpr uint32_t CALL_STACK_GAP = 0x400;

}  // namespace

// Why a call did not come back, or "" if it did.
std::string Board::call_failure(const Core::Halt &halt) {
    if (halt.why == Core::Halt::Why::FAULT) {
        return halt.fault + " at pc " + hex_address(halt.fault_pc) + where(halt.fault_pc);
    }
    if (core_.pc() == CALL_RETURN) {
        return "";
    }
    switch (pending_) {
    case Pending::INPUT_WAIT: return "it waits for console input that is not there";
    case Pending::OUTPUT_WAIT: return "it waits for the console output to be taken";
    case Pending::RESET: return "the chip resets: " + pending_reason_;
    case Pending::LOCKUP: name_declared_lockup(); return lockup_reason();
    default: return "stopped at pc " + hex_address(core_.pc()) + where(core_.pc());
    }
}

uint32_t Board::call(std::string_view symbol, std::initializer_list<uint32_t> args) {
    auto address = image_.symbol(symbol);
    if (!address) {
        throw std::runtime_error("no symbol " + std::string(symbol));
    }
    return call(*address, std::span(args.begin(), args.size()), symbol);
}

uint32_t Board::call(uint32_t address, std::span<const uint32_t> args, std::string_view name) {
    const std::string called = name.empty() ? hex_address(address) : std::string(name);
    if (args.size() > 4) {
        throw std::runtime_error("call() passes at most four arguments in registers");
    }
    // The run's own state is put back too, so that a call that fails
    // leaves nothing behind for the next run.
    Core::Snapshot saved(core_);
    const Pending pending = pending_;
    const std::optional<Lockup> lockup = lockup_;
    const uint64_t stop_at = stop_at_;
    const uint32_t next_pc = next_pc_;
    const std::optional<int> exit_status = exit_status_;
    auto argument = CoreRegister::R0;
    for (uint32_t arg : args) {
        core_.set_reg(argument, arg);
        argument = static_cast<CoreRegister>(static_cast<unsigned>(argument) + 1);
    }
    core_.set_reg(CoreRegister::SP, (core_.sp() - CALL_STACK_GAP) & ~7u);
    core_.set_reg(CoreRegister::LR, CALL_RETURN | 1);
    pending_ = Pending::NONE;
    lockup_.reset();
    stop_at_ = UINT64_MAX;
    plan_next_check();
    Core::Halt halt = core_.run(address, CALL_RETURN);
    // A routine's semihosting calls are served as in a run; its exit is
    // no return.
    std::optional<int> exited;
    while (halt.why == Core::Halt::Why::FAULT) {
        auto served = serve_breakpoint(halt);
        if (!served) break;
        if (served->next == Breakpoint::Next::EXIT) {
            exited = served->exit_status;
            break;
        }
        halt = core_.run(next_pc_, CALL_RETURN);
    }
    uint32_t result = core_.reg(CoreRegister::R0);
    const std::string failure =
        exited ? "the program exited with status " + std::to_string(*exited) : call_failure(halt);
    saved.restore();
    next_pc_ = next_pc;
    exit_status_ = exit_status;
    pending_ = pending;
    lockup_ = lockup;
    stop_at_ = stop_at;
    plan_next_check();
    if (!failure.empty()) {
        throw std::runtime_error("call of " + called + " did not return: " + failure);
    }
    return result;
}

}  // namespace vboard
