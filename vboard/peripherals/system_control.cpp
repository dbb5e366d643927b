/*
 * Turns firmware reads and writes of the system control space into operations on one shared
 * ExceptionState. The constructor declares the registers once; many of them store nothing and work
 * out their value from that state at each read, so two registers that show the same fact cannot
 * disagree. Writes first change the state and then, where an exception may have become due, call
 * the change listener, so the listener sees the finished state. Faults come in from the core
 * through the two record methods, which add to stored status bits that software later clears.
 * Interrupt lines and hardware exceptions come in through set_line() and pend().
 */
#include "system_control.h"

#include <cstdio>
#include <tuple>

namespace vboard {

namespace {

// The lines a word of the NVIC's registers covers on this chip.
constexpr uint32_t lines_in_word(unsigned word, unsigned lines) {
    // Needs lines to be at least 32 * word, or the subtraction wraps. The first case also keeps
    // the shift below 32. With 48 lines, word 0 gives 0xFFFFFFFF and word 1 gives (1 << 16) - 1 =
    // 0xFFFF.
    const unsigned first = 32 * word;
    return lines >= first + 32 ? 0xFFFFFFFF : (1u << (lines - first)) - 1;
}

// Four priority bytes of a register, lowest exception in the lowest byte.
uint32_t priorities_of(const ExceptionState &exceptions, unsigned first) {
    uint32_t value = 0;
    // Each byte is widened to unsigned before the shift, so a priority of 0x80 or more in the top
    // byte does not overflow a signed int. Priorities 0x10, 0x20, 0x30, 0x40 read as 0x40302010.
    for (unsigned byte = 0; byte < 4; ++byte) value |= uint32_t{exceptions.priority_byte(first + byte)} << 8 * byte;
    return value;
}

// Writes all four priorities each time, so the caller must first mask off bits and bytes the chip
// does not implement.
void set_priorities(ExceptionState &exceptions, unsigned first, uint32_t value) {
    for (unsigned byte = 0; byte < 4; ++byte) exceptions.set_priority(first + byte, static_cast<uint8_t>(value >> 8 * byte));
}

// SHCSR's bits for each system handler: active, pended and enabled.
struct HandlerBits {
    unsigned number;
    int active, pended, enable;  // bit positions, -1 where it has none
};
// A table, since the bit positions follow no formula from the exception number. PendSV and SysTick
// have no pended bit here; theirs are in ICSR.
constexpr HandlerBits HANDLER_BITS[] = {
    {ExceptionState::MEM_MANAGE, 0, 13, 16},   {ExceptionState::BUS_FAULT, 1, 14, 17},
    {ExceptionState::USAGE_FAULT, 3, 12, 18},  {ExceptionState::SVCALL, 7, 15, -1},
    {ExceptionState::DEBUG_MONITOR, 8, -1, -1}, {ExceptionState::PENDSV, 10, -1, -1},
    {ExceptionState::SYSTICK, 11, -1, -1},
};

constexpr uint32_t SCR_BITS = 0x16;         // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr uint32_t CCR_BITS = 0x31B;        // NONBASETHRDENA .. STKALIGN
// The low seven bits are left out, as the vector table lies on a 128-byte boundary.
constexpr uint32_t VTOR_BITS = 0x3FFFFF80;  // TBLOFF and TBLBASE
constexpr uint32_t AIRCR_PRIGROUP_SHIFT = 8;
constexpr uint32_t DEMCR_BITS = 0x010F07F1;

}  // namespace

// The handlers declared here capture this, so they work on this very object for as long as they
// are kept.
SystemControlSpace::SystemControlSpace(BoardControl &board) : RegisterBlock(0x1000), board_(board) {
    declare({"ICTR", ICTR, 4, Mode::READ_ONLY, (INTERRUPT_LINES - 1) / 32});
    declare_nvic();
    declare_control_block();
}

// The NVIC's words cover 32 lines each, from exception 16 on.
uint32_t SystemControlSpace::line_bits(uint64_t bits, unsigned word) const {
    return static_cast<uint32_t>(bits >> (ExceptionState::FIRST_LINE + 32 * word)) & lines_in_word(word, INTERRUPT_LINES);
}

void SystemControlSpace::declare_nvic() {
    char name[16];
    const auto each_line = [](uint32_t value, unsigned word, auto &&action) {
        // Visits the set bits from the lowest up; value & (value - 1) drops the one just handled,
        // and the loop ends before the bit count is asked of 0, where it is undefined. A value of
        // 0x5 in word 1 acts on exceptions 48 and 50.
        for (; value != 0; value &= value - 1) {
            action(ExceptionState::FIRST_LINE + 32 * word + static_cast<unsigned>(__builtin_ctz(value)));
        }
    };
    for (unsigned word = 0; word < WORDS; ++word) {
        const uint32_t lines = lines_in_word(word, INTERRUPT_LINES);
        const uint32_t at = 4 * word;
        std::snprintf(name, sizeof name, "NVIC_ISER%u", word);
        declare({name, NVIC_ISER + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return line_bits(exceptions_.enabled_bits(), word); })
            .writes([this, word, lines, each_line](uint32_t value) {
                // Only the 1 bits act, so firmware can enable one line without reading the others
                // first. Bits beyond the last line are masked off, so they do not reach the
                // exception state.
                each_line(value & lines, word, [this](unsigned n) { exceptions_.set_enabled(n, true); });
                changed();
            });
        std::snprintf(name, sizeof name, "NVIC_ICER%u", word);
        declare({name, NVIC_ICER + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return line_bits(exceptions_.enabled_bits(), word); })
            .writes([this, word, lines, each_line](uint32_t value) {
                // No call to changed(): disabling a line cannot make an exception due. Clearing a
                // pending bit below is the same.
                each_line(value & lines, word, [this](unsigned n) { exceptions_.set_enabled(n, false); });
            });
        std::snprintf(name, sizeof name, "NVIC_ISPR%u", word);
        declare({name, NVIC_ISPR + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return line_bits(exceptions_.pending_bits(), word); })
            .writes([this, word, lines, each_line](uint32_t value) {
                each_line(value & lines, word, [this](unsigned n) { exceptions_.pend(n); });
                changed();
            });
        std::snprintf(name, sizeof name, "NVIC_ICPR%u", word);
        declare({name, NVIC_ICPR + at, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, word] { return line_bits(exceptions_.pending_bits(), word); })
            .writes([this, word, lines, each_line](uint32_t value) {
                each_line(value & lines, word, [this](unsigned n) { exceptions_.unpend(n); });
            });
        std::snprintf(name, sizeof name, "NVIC_IABR%u", word);
        declare({name, NVIC_IABR + at, 4, Mode::READ_ONLY}).reads([this, word] {
            return line_bits(exceptions_.active_bits(), word);
        });
    }
    for (unsigned word = 0; word < INTERRUPT_LINES / 4; ++word) {
        std::snprintf(name, sizeof name, "NVIC_IPR%u", word);
        const unsigned first = ExceptionState::FIRST_LINE + 4 * word;
        declare({name, NVIC_IPR + 4 * word, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, first] { return priorities_of(exceptions_, first); })
            .writes([this, first](uint32_t value) {
                // The product is taken before the mask and gives 0xF0F0F0F0, which keeps the upper
                // half of each byte.
                set_priorities(exceptions_, first, value & PRIORITY_BITS * 0x01010101u);
                changed();
            });
    }
}

void SystemControlSpace::declare_control_block() {
    declare({"CPUID", CPUID, 4, Mode::READ_ONLY, CPUID_CORTEX_M3_R2P1});
    declare({"ICSR", ICSR, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return interrupt_control(); })
        .writes([this](uint32_t value) { write_interrupt_control(value); });
    declare({"VTOR", VTOR, 4, Mode::READ_WRITE, 0, VTOR_BITS});
    declare({"AIRCR", AIRCR, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return AIRCR_VECTKEYSTAT << 16 | exceptions_.priority_group() << AIRCR_PRIGROUP_SHIFT; })
        .writes([this](uint32_t value) { write_reset_control(value); });
    declare({"SCR", SCR, 4, Mode::READ_WRITE, 0, SCR_BITS});
    declare({"CCR", CCR, 4, Mode::READ_WRITE, CCR_RESET, CCR_BITS});
    declare_priorities();
    declare({"SHCSR", SHCSR, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return handler_state(); })
        .writes([this](uint32_t value) { write_handler_state(value); });
    // The fault status registers: a 1 written clears the bit.
    for (auto [name, offset] : {std::pair{"CFSR", CFSR}, {"HFSR", HFSR}, {"DFSR", DFSR}}) {
        Register &status = declare({name, offset, 4, Mode::READ_WRITE, 0, 0});
        // Writing 0x200 to a status of 0x8200 leaves 0x8000. The handler keeps a reference to the
        // register, which must therefore stay where it is while later ones are declared.
        status.writes([&status](uint32_t value) { status.set(status.value() & ~value); });
    }
    declare({"MMFAR", MMFAR, 4});
    declare({"BFAR", BFAR, 4});
    declare({"AFSR", AFSR, 4});
    declare({"DEMCR", DEMCR, 4, Mode::READ_WRITE, 0, DEMCR_BITS});
    declare({"STIR", STIR, 4, Mode::WRITE_ONLY}).writes([this](uint32_t value) {
        // The field is wider than the chip's range: numbers 48 to 511 pend nothing.
        const unsigned line = value & 0x1FF;
        if (line < INTERRUPT_LINES) exceptions_.pend(ExceptionState::FIRST_LINE + line);
        changed();
    });
}

// Byte by byte: the handlers' priorities, each with 4 bits. SHPR1 holds
// exceptions 4 to 7, SHPR2 8 to 11, SHPR3 12 to 15; the reserved ones'
// bytes read 0.
void SystemControlSpace::declare_priorities() {
    const std::tuple<const char *, uint32_t, uint32_t> registers[] = {
        {"SHPR1", SHPR1, PRIORITY_BITS * 0x00010101u},  // MemManage, BusFault, UsageFault
        {"SHPR2", SHPR2, PRIORITY_BITS << 24},          // SVCall
        {"SHPR3", SHPR3, PRIORITY_BITS * 0x01010001u},  // DebugMonitor, PendSV, SysTick
    };
    for (const auto &[name, offset, bits] : registers) {
        // The offsets are 4 bytes apart and each byte is one exception, so the distance from SHPR1
        // adds directly: SHPR3 is 8 bytes on and starts at exception 12.
        const unsigned first = ExceptionState::MEM_MANAGE + (offset - SHPR1);
        declare({name, offset, 4, Mode::READ_WRITE, 0, 0})
            .reads([this, first] { return priorities_of(exceptions_, first); })
            .writes([this, first, bits](uint32_t value) {
                // The reserved bytes are masked to 0 but still stored, which is what keeps them
                // reading 0.
                set_priorities(exceptions_, first, value & bits);
                changed();
            });
    }
}

// Only data accesses give BFARVALID, which tells record_fault() to store the address; a failed
// fetch leaves BFAR alone. The last group has no CFSR bit here and yields 0.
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
    case Kind::ESCALATED:
    case Kind::EXCEPTION_RETURN: return 0;
    }
    return 0;
}

void SystemControlSpace::record_fault(const FaultStatus &fault) {
    // Without this return, no fault at all would still set FORCED below.
    if (fault.kind == FaultStatus::Kind::NONE) return;
    const uint32_t bits = fault_bits(fault);
    // Bits are added to those already there, so earlier faults stay visible until software clears
    // them. A bus read adds 0x8200; an escalated fault adds nothing here and shows only as FORCED.
    at_offset(CFSR).set(at_offset(CFSR).value() | bits);
    if (bits & CFSR_BFARVALID) at_offset(BFAR).set(fault.address);
    at_offset(HFSR).set(at_offset(HFSR).value() | HFSR_FORCED);
}

// Unlike record_fault(), the caller supplies the CFSR bits and says whether the fault escalated.
// Without a valid bit, the address is dropped and the old address register stands.
void SystemControlSpace::record_taken_fault(uint32_t cfsr_bits, uint32_t address, bool forced) {
    at_offset(CFSR).set(at_offset(CFSR).value() | cfsr_bits);
    if (cfsr_bits & CFSR_BFARVALID) at_offset(BFAR).set(address);
    if (cfsr_bits & CFSR_MMARVALID) at_offset(MMFAR).set(address);
    if (forced) at_offset(HFSR).set(at_offset(HFSR).value() | HFSR_FORCED);
}

// The exception state lives outside the register block, so it needs its own reset. The listener
// stays attached and is not called.
void SystemControlSpace::reset() {
    RegisterBlock::reset();
    exceptions_.reset();
}

void SystemControlSpace::set_line(unsigned line, bool asserted) {
    // The listener is told only when the line goes from not pending to pending; a line already
    // pending, or one let go, brings no call.
    const bool was = exceptions_.pending(ExceptionState::FIRST_LINE + line);
    exceptions_.set_level(line, asserted);
    if (!was && exceptions_.pending(ExceptionState::FIRST_LINE + line)) changed();
}

void SystemControlSpace::pend(unsigned number) {
    exceptions_.pend(number);
    changed();
}

// A write without the key is ignored (ARMv7-M ARM, B3.2.6). SYSRESETREQ
// asks the chip for a system reset, which this chip takes at once.
void SystemControlSpace::write_reset_control(uint32_t value) {
    if (value >> 16 != AIRCR_VECTKEY) return;
    // The group comes from the same write as the reset request, so a write of 0x05FA0004 puts 0 in
    // the group field as well as asking for the reset. The reset comes last, after the listener
    // has run.
    exceptions_.set_priority_group(value >> AIRCR_PRIGROUP_SHIFT);
    changed();
    if (value & AIRCR_SYSRESETREQ) board_.request_reset(ResetCause::SOFTWARE, "software reset (AIRCR.SYSRESETREQ)");
}

// What the NVIC knows of the exceptions (ARMv7-M ARM, B3.2.4): the handler
// running, the one pending next, whether returning leaves handler mode, and
// the pending bits of NMI, PendSV and SysTick.
uint32_t SystemControlSpace::interrupt_control() const {
    const unsigned current = exceptions_.current();
    uint32_t value = current | exceptions_.highest_pending() << ICSR_VECTPENDING_SHIFT;
    if (current != 0 && exceptions_.active_count() == 1) value |= ICSR_RETTOBASE;
    if (exceptions_.any_line_pending()) value |= ICSR_ISRPENDING;
    if (exceptions_.pending(ExceptionState::NMI)) value |= ICSR_NMIPENDSET;
    if (exceptions_.pending(ExceptionState::PENDSV)) value |= ICSR_PENDSVSET;
    if (exceptions_.pending(ExceptionState::SYSTICK)) value |= ICSR_PENDSTSET;
    return value;
}

// The set and clear bits of NMI, PendSV and SysTick; nothing else of ICSR
// takes a write.
void SystemControlSpace::write_interrupt_control(uint32_t value) {
    // Sets come before clears, so a write with both bits of PendSV or SysTick leaves it not
    // pending. A 0 bit changes nothing.
    if (value & ICSR_NMIPENDSET) exceptions_.pend(ExceptionState::NMI);
    if (value & ICSR_PENDSVSET) exceptions_.pend(ExceptionState::PENDSV);
    if (value & ICSR_PENDSVCLR) exceptions_.unpend(ExceptionState::PENDSV);
    if (value & ICSR_PENDSTSET) exceptions_.pend(ExceptionState::SYSTICK);
    if (value & ICSR_PENDSTCLR) exceptions_.unpend(ExceptionState::SYSTICK);
    changed();
}

uint32_t SystemControlSpace::handler_state() const {
    uint32_t value = 0;
    for (const HandlerBits &handler : HANDLER_BITS) {
        // Every entry has an active bit, so only the other two positions are tested for -1, which
        // must not be used as a shift.
        if (exceptions_.active(handler.number)) value |= 1u << handler.active;
        if (handler.pended >= 0 && exceptions_.pending(handler.number)) value |= 1u << handler.pended;
        if (handler.enable >= 0 && exceptions_.enabled(handler.number)) value |= 1u << handler.enable;
    }
    return value;
}

// The enables, and the active and pended bits, which the chip lets
// software write (an operating system switching contexts does).
void SystemControlSpace::write_handler_state(uint32_t value) {
    for (const HandlerBits &handler : HANDLER_BITS) {
        // Here 0 bits count too: writing just 0x00070000 enables the three fault handlers but also
        // clears the active bit of each handler in the table and the pended bits SHCSR has.
        // Software that wants to keep them must read the register first and write them back.
        exceptions_.set_active(handler.number, value >> handler.active & 1);
        if (handler.pended >= 0) {
            if (value >> handler.pended & 1) {
                exceptions_.pend(handler.number);
            } else {
                exceptions_.unpend(handler.number);
            }
        }
        if (handler.enable >= 0) exceptions_.set_enabled(handler.number, value >> handler.enable & 1);
    }
    changed();
}

}  // namespace vboard
