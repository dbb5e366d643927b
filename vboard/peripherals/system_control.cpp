#include "system_control.h"

#include <cstdio>

namespace vboard {

namespace {

// The lines a word of the NVIC's registers covers on this chip.
constexpr uint32_t lines_in_word(unsigned word, unsigned lines) {
    const unsigned first = 32 * word;
    return lines >= first + 32 ? 0xFFFFFFFF : (1u << (lines - first)) - 1;
}

constexpr uint32_t SCR_BITS = 0x16;         // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr uint32_t CCR_BITS = 0x31B;        // NONBASETHRDENA .. STKALIGN
constexpr uint32_t VTOR_BITS = 0x3FFFFF80;  // TBLOFF and TBLBASE
constexpr uint32_t SHCSR_BITS = 0x0007FD8B;
constexpr uint32_t AIRCR_PRIGROUP_SHIFT = 8;
constexpr uint32_t DEMCR_BITS = 0x010F07F1;

}  // namespace

SystemControlSpace::SystemControlSpace(BoardControl &board) : RegisterBlock(0x1000), board_(board) {
    declare({"ICTR", ICTR, 4, Mode::READ_ONLY, (INTERRUPT_LINES - 1) / 32});
    declare_nvic();
    declare_control_block();
}

void SystemControlSpace::declare_nvic() {
    char name[16];
    for (unsigned word = 0; word < WORDS; ++word) {
        const uint32_t lines = lines_in_word(word, INTERRUPT_LINES);
        const uint32_t at = 4 * word;
        std::snprintf(name, sizeof name, "NVIC_ISER%u", word);
        declare({name, NVIC_ISER + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return enabled_[word]; })
            .writes([this, word, lines](uint32_t value) { enabled_[word] |= value & lines; });
        std::snprintf(name, sizeof name, "NVIC_ICER%u", word);
        declare({name, NVIC_ICER + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return enabled_[word]; })
            .writes([this, word](uint32_t value) { enabled_[word] &= ~value; });
        std::snprintf(name, sizeof name, "NVIC_ISPR%u", word);
        declare({name, NVIC_ISPR + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return pending_[word]; })
            .writes([this, word, lines](uint32_t value) { pending_[word] |= value & lines; });
        std::snprintf(name, sizeof name, "NVIC_ICPR%u", word);
        declare({name, NVIC_ICPR + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return pending_[word]; })
            .writes([this, word](uint32_t value) { pending_[word] &= ~value; });
        std::snprintf(name, sizeof name, "NVIC_IABR%u", word);
        declare({name, NVIC_IABR + at, 4, Mode::READ_ONLY});
    }
    for (unsigned word = 0; word < INTERRUPT_LINES / 4; ++word) {
        std::snprintf(name, sizeof name, "NVIC_IPR%u", word);
        declare({name, NVIC_IPR + 4 * word, 4, Mode::READ_WRITE, 0, PRIORITY_BITS * 0x01010101u});
    }
}

void SystemControlSpace::declare_control_block() {
    declare({"CPUID", CPUID, 4, Mode::READ_ONLY, CPUID_CORTEX_M3_R2P1});
    declare({"ICSR", ICSR, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return pending_exceptions_; })
        .writes([this](uint32_t value) { write_interrupt_control(value); });
    declare({"VTOR", VTOR, 4, Mode::READ_WRITE, 0, VTOR_BITS});
    declare({"AIRCR", AIRCR, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return AIRCR_VECTKEYSTAT << 16 | priority_group_ << AIRCR_PRIGROUP_SHIFT; })
        .writes([this](uint32_t value) { write_reset_control(value); });
    declare({"SCR", SCR, 4, Mode::READ_WRITE, 0, SCR_BITS});
    declare({"CCR", CCR, 4, Mode::READ_WRITE, CCR_RESET, CCR_BITS});
    // Byte by byte: the handlers' priorities, each with 4 bits.
    declare({"SHPR1", SHPR1, 4, Mode::READ_WRITE, 0, PRIORITY_BITS * 0x00010101u});  // MemManage, BusFault, UsageFault
    declare({"SHPR2", SHPR2, 4, Mode::READ_WRITE, 0, PRIORITY_BITS << 24});          // SVCall
    declare({"SHPR3", SHPR3, 4, Mode::READ_WRITE, 0, PRIORITY_BITS * 0x01010001u});  // DebugMonitor, PendSV, SysTick
    declare({"SHCSR", SHCSR, 4, Mode::READ_WRITE, 0, SHCSR_BITS});
    // The fault status registers: a 1 written clears the bit.
    for (auto [name, offset] : {std::pair{"CFSR", CFSR}, {"HFSR", HFSR}, {"DFSR", DFSR}}) {
        Register &status = declare({name, offset, 4, Mode::READ_WRITE, 0, 0});
        status.writes([&status](uint32_t value) { status.set(status.value() & ~value); });
    }
    declare({"MMFAR", MMFAR, 4});
    declare({"BFAR", BFAR, 4});
    declare({"AFSR", AFSR, 4});
    declare({"DEMCR", DEMCR, 4, Mode::READ_WRITE, 0, DEMCR_BITS});
    declare({"STIR", STIR, 4, Mode::WRITE_ONLY}).writes([this](uint32_t value) {
        const unsigned line = value & 0x1FF;
        if (line < INTERRUPT_LINES) pending_[line / 32] |= 1u << (line % 32);
    });
}

uint32_t SystemControlSpace::fault_bits(const FaultStatus &fault) {
    using Kind = FaultStatus::Kind;
    switch (fault.kind) {
    case Kind::BUS_FETCH: return CFSR_IBUSERR;
    case Kind::EXECUTE_NEVER: return CFSR_IACCVIOL;
    case Kind::BUS_READ:
    case Kind::BUS_WRITE: return CFSR_PRECISERR | CFSR_BFARVALID;
    case Kind::UNDEFINED_INSTRUCTION: return CFSR_UNDEFINSTR;
    case Kind::INVALID_STATE: return CFSR_INVSTATE;
    case Kind::UNALIGNED: return CFSR_UNALIGNED;
    case Kind::COPROCESSOR: return CFSR_NOCP;
    case Kind::NONE:
    case Kind::ESCALATED: return 0;
    }
    return 0;
}

void SystemControlSpace::record_fault(const FaultStatus &fault) {
    if (fault.kind == FaultStatus::Kind::NONE) return;
    const uint32_t bits = fault_bits(fault);
    at_offset(CFSR).set(at_offset(CFSR).value() | bits);
    if (bits & CFSR_BFARVALID) at_offset(BFAR).set(fault.address);
    at_offset(HFSR).set(at_offset(HFSR).value() | HFSR_FORCED);
}

void SystemControlSpace::reset() {
    RegisterBlock::reset();
    for (unsigned word = 0; word < WORDS; ++word) enabled_[word] = pending_[word] = 0;
    priority_group_ = 0;
    pending_exceptions_ = 0;
}

// A write without the key is ignored (ARMv7-M ARM, B3.2.6). SYSRESETREQ
// asks the chip for a system reset, which this chip takes at once.
void SystemControlSpace::write_reset_control(uint32_t value) {
    if (value >> 16 != AIRCR_VECTKEY) return;
    priority_group_ = value >> AIRCR_PRIGROUP_SHIFT & 7;
    if (value & AIRCR_SYSRESETREQ) board_.request_reset(ResetCause::SOFTWARE, "software reset (AIRCR.SYSRESETREQ)");
}

// The set and clear bits of NMI, PendSV and SysTick; nothing else of ICSR
// takes a write.
void SystemControlSpace::write_interrupt_control(uint32_t value) {
    if (value & ICSR_NMIPENDSET) pending_exceptions_ |= ICSR_NMIPENDSET;
    if (value & ICSR_PENDSVSET) pending_exceptions_ |= ICSR_PENDSVSET;
    if (value & ICSR_PENDSVCLR) pending_exceptions_ &= ~ICSR_PENDSVSET;
    if (value & ICSR_PENDSTSET) pending_exceptions_ |= ICSR_PENDSTSET;
    if (value & ICSR_PENDSTCLR) pending_exceptions_ &= ~ICSR_PENDSTSET;
}

}  // namespace vboard
