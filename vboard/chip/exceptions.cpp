#include "exceptions.h"

#include <algorithm>
#include <array>

#include "little_endian.h"

namespace vboard {

namespace {

constexpr uint32_t FRAME_BYTES = 0x20;
constexpr unsigned FRAME_WORDS = 8;
// Bit 9 of the stacked xPSR: the frame was moved down 4 bytes to align it.
constexpr uint32_t STACKED_ALIGNED = 1u << 9;
// EXC_RETURN is a branch into 0xFFFFFFF0..0xFFFFFFFF; the engine shows it
// as a fetch fault or its own exception-return trap at that address.
constexpr uint32_t EXC_RETURN_BASE = 0xFFFFFFF0;
constexpr uint32_t PRIMASK_PM = 1;
constexpr uint32_t FAULTMASK_FM = 1;
// Thumb SVC #imm8: 1101 1111 iiii iiii (ARMv7-M ARM, A7.7.175).
constexpr uint32_t SVC_MASK = 0xFF00;
constexpr uint32_t SVC_OPCODE = 0xDF00;
constexpr uint32_t SVC_BYTES = 2;

std::string hex(uint32_t value) {
    return hex_address(value);
}

uint32_t word_at(std::span<const uint8_t> bytes, unsigned index) {
    return common::load_le(bytes.subspan(4 * index, 4));
}

// The handler a fault's status bits belong to.
unsigned fault_handler(uint32_t cfsr_bits) {
    if (cfsr_bits & SystemControlSpace::CFSR_MEM_MANAGE_BITS) return ExceptionState::MEM_MANAGE;
    if (cfsr_bits & SystemControlSpace::CFSR_BUS_FAULT_BITS) return ExceptionState::BUS_FAULT;
    return ExceptionState::USAGE_FAULT;
}

}  // namespace

// ExecutionPriority(): the highest priority among the active exceptions,
// boosted by BASEPRI, PRIMASK and FAULTMASK (B1.5.4). The chip keeps 4 bits
// of BASEPRI, like every other priority.
int Exceptions::execution_priority(bool with_primask) {
    int boosted = ExceptionState::NO_PRIORITY;
    const uint32_t basepri = core_.reg(CoreRegister::BASEPRI) & ExceptionState::PRIORITY_BITS;
    if (basepri != 0) boosted = state_.group_priority(static_cast<int>(basepri));
    if (with_primask && (core_.reg(CoreRegister::PRIMASK) & PRIMASK_PM)) boosted = 0;
    if (core_.reg(CoreRegister::FAULTMASK) & FAULTMASK_FM) boosted = -1;
    return std::min(boosted, state_.active_priority());
}

// Preemption is by group priority alone: a pending exception whose group
// priority is no higher than the running one waits (B1.5.4).
bool Exceptions::due() {
    const unsigned next = state_.highest_pending();
    return next != 0 && state_.group_priority(state_.priority(next)) < execution_priority();
}

bool Exceptions::would_wake() {
    const unsigned next = state_.highest_pending();
    return next != 0 && state_.group_priority(state_.priority(next)) < execution_priority(false);
}

bool Exceptions::could_preempt(unsigned number, bool sleeping) {
    return state_.enabled(number) && state_.group_priority(state_.priority(number)) < execution_priority(!sleeping);
}

std::optional<Exceptions::Failure> Exceptions::take_due(uint32_t return_address) {
    return enter(state_.highest_pending(), return_address);
}

std::optional<uint32_t> Exceptions::read_word(uint32_t address) {
    std::array<uint8_t, 4> bytes{};
    if (!core_.read_memory(address, bytes)) return std::nullopt;
    return word_at(bytes, 0);
}

// PushStack() and ExceptionTaken() (B1.5.6): the frame on the stack in use,
// 8-byte aligned where CCR.STKALIGN says, then handler mode on the main
// stack at the vector.
std::optional<Exceptions::Failure> Exceptions::enter(unsigned number, uint32_t return_address) {
    const uint32_t xpsr = core_.reg(CoreRegister::XPSR);
    const uint32_t control = core_.reg(CoreRegister::CONTROL);
    const uint32_t msp = core_.reg(CoreRegister::MSP);
    const uint32_t psp = core_.reg(CoreRegister::PSP);
    const bool thread = (xpsr & IPSR_BITS) == 0;
    const bool on_psp = thread && (control & CONTROL_SPSEL);
    const uint32_t sp = on_psp ? psp : msp;
    const bool realign = (sp & 4) && (system_control_.configuration() & SystemControlSpace::CCR_STKALIGN);
    const uint32_t frame = (sp - FRAME_BYTES) & ~(realign ? 4u : 0u);

    const uint32_t words[FRAME_WORDS] = {
        core_.reg(CoreRegister::R0),  core_.reg(CoreRegister::R1), core_.reg(CoreRegister::R2),
        core_.reg(CoreRegister::R3),  core_.reg(CoreRegister::R12), core_.reg(CoreRegister::LR),
        return_address & ~1u, (xpsr & ~STACKED_ALIGNED) | (realign ? STACKED_ALIGNED : 0),
    };
    std::array<uint8_t, FRAME_BYTES> bytes{};
    for (unsigned i = 0; i < FRAME_WORDS; ++i) common::store_le(std::span(bytes).subspan(4 * i, 4), words[i]);
    const uint32_t vector_at = system_control_.vector_table() + 4 * number;
    const std::optional<uint32_t> vector = read_word(vector_at);
    if (!vector) {
        const std::string what = "bus fault reading the vector of exception " + std::to_string(number) + " at " +
                                 hex(vector_at);
        return Failure{what, return_address, {FaultStatus::Kind::BUS_READ, vector_at}};
    }
    std::array<uint8_t, 2> handler{};
    if (!core_.read_memory(*vector & ~1u, handler)) {
        const std::string what = "exception " + std::to_string(number) + " has its vector at " + hex(vector_at) +
                                 " pointing where there is no memory (" + hex(*vector) + ")";
        return Failure{what, return_address, {FaultStatus::Kind::BUS_FETCH, *vector & ~1u}};
    }
    if (!core_.store(frame, bytes)) {
        const std::string what = "bus fault pushing the exception frame at " + hex(frame);
        return Failure{what, return_address, {FaultStatus::Kind::BUS_WRITE, frame}};
    }

    const uint32_t lr = !thread ? EXC_RETURN_HANDLER : on_psp ? EXC_RETURN_THREAD_PSP : EXC_RETURN_THREAD_MSP;
    // The flags are UNKNOWN in the handler; the IT state is cleared and the
    // T bit is the vector's bit 0, so an even vector faults as on the chip.
    const uint32_t handler_xpsr = (xpsr & 0xF8000000) | ((*vector & 1) ? XPSR_THUMB : 0) | number;
    core_.set_mode({handler_xpsr, control & ~CONTROL_SPSEL, on_psp ? msp : frame, on_psp ? frame : psp,
                    core_.reg(CoreRegister::FAULTMASK)});
    core_.set_reg(CoreRegister::LR, lr);
    core_.set_reg(CoreRegister::PC, *vector & ~1u);
    state_.activate(number);
    state_.set_current(number);
    core_.set_event();
    return std::nullopt;
}

// A fault the core took: to its handler where that is enabled and would
// preempt, else escalated to HardFault, else the lockup it always was.
bool Exceptions::raise(unsigned number, uint32_t cfsr_bits, uint32_t address, uint32_t return_address,
                       std::optional<Failure> &failure) {
    const int running = execution_priority();
    bool forced = false;
    if (!state_.enabled(number) || state_.group_priority(state_.priority(number)) >= running) {
        number = ExceptionState::HARD_FAULT;
        forced = true;
    }
    if (state_.priority(number) >= running) return false;
    system_control_.record_taken_fault(cfsr_bits, address, forced);
    failure = enter(number, return_address);
    return !failure;
}

// A fault whose handler could not be reached locks up as the fault itself.
bool Exceptions::raise_for(const Core::Halt &halt, unsigned number, uint32_t cfsr_bits, uint32_t return_address,
                           std::optional<Failure> &failure) {
    if (raise(number, cfsr_bits, halt.status.address, return_address, failure)) return true;
    if (failure) {
        failure->what = halt.fault;
        failure->pc = halt.fault_pc;
        failure->status = halt.status;
    }
    return false;
}

bool Exceptions::take_fault(const Core::Halt &halt, std::optional<Failure> &failure) {
    using Kind = FaultStatus::Kind;
    const Kind kind = halt.status.kind;
    const bool handler_mode = (core_.reg(CoreRegister::XPSR) & IPSR_BITS) != 0;
    if (handler_mode && halt.fault_pc >= EXC_RETURN_BASE &&
        (kind == Kind::EXCEPTION_RETURN || kind == Kind::EXECUTE_NEVER || kind == Kind::BUS_FETCH)) {
        const uint32_t exc_return = halt.fault_pc | 1;
        bool invalid = false;
        failure = leave(exc_return, invalid);
        if (!invalid) return !failure;
        // An EXC_RETURN the exception state does not allow: INVPC.
        return raise(ExceptionState::USAGE_FAULT, SystemControlSpace::CFSR_INVPC, 0, exc_return, failure);
    }
    if (kind == Kind::ESCALATED) {
        std::array<uint8_t, SVC_BYTES> code{};
        if (!core_.read_memory(halt.fault_pc, code) || (common::load_le(code) & SVC_MASK) != SVC_OPCODE) return false;
        return raise_for(halt, ExceptionState::SVCALL, 0, halt.fault_pc + SVC_BYTES, failure);
    }
    const uint32_t bits = SystemControlSpace::fault_bits(halt.status);
    if (bits == 0) return false;
    return raise_for(halt, fault_handler(bits), bits, halt.fault_pc, failure);
}

// ExceptionReturn(), DeActivate() and PopStack() (B1.5.8): the mode and
// stack that EXC_RETURN names, checked against the nesting, the frame
// popped from there, FAULTMASK cleared unless NMI returns.
std::optional<Exceptions::Failure> Exceptions::leave(uint32_t exc_return, bool &invalid) {
    const uint32_t xpsr = core_.reg(CoreRegister::XPSR);
    const uint32_t control = core_.reg(CoreRegister::CONTROL);
    const uint32_t msp = core_.reg(CoreRegister::MSP);
    const uint32_t psp = core_.reg(CoreRegister::PSP);
    const unsigned returning = xpsr & IPSR_BITS;
    const unsigned nested = state_.active_count();
    const bool base_thread_only = !(system_control_.configuration() & SystemControlSpace::CCR_NONBASETHRDENA);
    bool to_thread = true;
    bool on_psp = false;
    switch (exc_return) {
    case EXC_RETURN_HANDLER: to_thread = false; invalid = nested == 1; break;
    case EXC_RETURN_THREAD_MSP: invalid = nested != 1 && base_thread_only; break;
    case EXC_RETURN_THREAD_PSP: on_psp = true; invalid = nested != 1 && base_thread_only; break;
    default: invalid = true;
    }
    if (!state_.active(returning)) invalid = true;
    if (invalid) return std::nullopt;

    const uint32_t frame = on_psp ? psp : msp;
    std::array<uint8_t, FRAME_BYTES> bytes{};
    if (!core_.read_memory(frame, bytes)) {
        const std::string what = "bus fault popping the exception frame at " + hex(frame);
        return Failure{what, exc_return, {FaultStatus::Kind::BUS_READ, frame}};
    }
    uint32_t words[FRAME_WORDS];
    for (unsigned i = 0; i < FRAME_WORDS; ++i) words[i] = word_at(bytes, i);
    state_.deactivate(returning);
    const uint32_t psr = words[7];
    const bool realigned = (psr & STACKED_ALIGNED) && (system_control_.configuration() & SystemControlSpace::CCR_STKALIGN);
    const uint32_t sp = (frame + FRAME_BYTES) | (realigned ? 4u : 0u);
    // Thread mode has no exception number, whatever the frame says.
    const uint32_t ipsr = to_thread ? 0 : psr & IPSR_BITS;
    const uint32_t restored_xpsr = (psr & ~(STACKED_ALIGNED | IPSR_BITS)) | ipsr;
    const uint32_t faultmask = returning == ExceptionState::NMI ? core_.reg(CoreRegister::FAULTMASK) : 0;
    core_.set_mode({restored_xpsr, on_psp ? control | CONTROL_SPSEL : control & ~CONTROL_SPSEL, on_psp ? msp : sp,
                    on_psp ? sp : psp, faultmask});
    const CoreRegister restored[] = {CoreRegister::R0, CoreRegister::R1, CoreRegister::R2,
                                     CoreRegister::R3, CoreRegister::R12, CoreRegister::LR};
    for (unsigned i = 0; i < 6; ++i) core_.set_reg(restored[i], words[i]);
    core_.set_reg(CoreRegister::PC, words[6] & ~1u);
    state_.set_current(ipsr);
    core_.set_event();
    return std::nullopt;
}

}  // namespace vboard
