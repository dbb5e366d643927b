// The Cortex-M3 system control space: the NVIC's enable, pending, active
// and priority registers, the system control block (CPUID, ICSR, VTOR,
// AIRCR, SCR, CCR, the system handler priorities and state, the fault
// status and address registers) and the software trigger. SysTick, inside
// the same space, is a model of its own. Offsets, reset values and
// implemented bits from the ARMv7-M Architecture Reference Manual (B3.2,
// B3.4) and the Cortex-M3 r2p1 Technical Reference Manual (chapters 4 and
// 8); the chip implements 4 priority bits and 48 interrupt lines, as the
// family's data sheets give them.
#pragma once

#include <functional>

#include "exception_state.h"
#include "fault_status.h"
#include "peripheral.h"
#include "registers.h"

namespace vboard {

class SystemControlSpace : public RegisterBlock {
public:
    static constexpr uint32_t ICTR = 0x004;
    static constexpr uint32_t NVIC_ISER = 0x100;  // set-enable, a word per 32 lines
    static constexpr uint32_t NVIC_ICER = 0x180;  // clear-enable
    static constexpr uint32_t NVIC_ISPR = 0x200;  // set-pending
    static constexpr uint32_t NVIC_ICPR = 0x280;  // clear-pending
    static constexpr uint32_t NVIC_IABR = 0x300;  // active
    static constexpr uint32_t NVIC_IPR = 0x400;   // priority, a byte per line
    static constexpr uint32_t CPUID = 0xD00;
    static constexpr uint32_t ICSR = 0xD04;
    static constexpr uint32_t VTOR = 0xD08;
    static constexpr uint32_t AIRCR = 0xD0C;
    static constexpr uint32_t SCR = 0xD10;
    static constexpr uint32_t CCR = 0xD14;
    static constexpr uint32_t SHPR1 = 0xD18;
    static constexpr uint32_t SHPR2 = 0xD1C;
    static constexpr uint32_t SHPR3 = 0xD20;
    static constexpr uint32_t SHCSR = 0xD24;
    static constexpr uint32_t CFSR = 0xD28;
    static constexpr uint32_t HFSR = 0xD2C;
    static constexpr uint32_t DFSR = 0xD30;
    static constexpr uint32_t MMFAR = 0xD34;
    static constexpr uint32_t BFAR = 0xD38;
    static constexpr uint32_t AFSR = 0xD3C;
    static constexpr uint32_t DEMCR = 0xDFC;  // debug exception and monitor control: TRCENA for the DWT
    static constexpr uint32_t STIR = 0xF00;

    // ARM, variant 2, ARMv7-M, part Cortex-M3, revision 1: r2p1.
    static constexpr uint32_t CPUID_CORTEX_M3_R2P1 = 0x412FC231;
    static constexpr unsigned INTERRUPT_LINES = 48;
    static constexpr uint32_t PRIORITY_BITS = 0xF0;  // 4 bits, the upper half of each priority byte
    static constexpr uint32_t CCR_RESET = 0x200;     // STKALIGN, r2p1's reset value
    static constexpr uint32_t CCR_UNALIGN_TRP = 1u << 3;
    static constexpr uint32_t CCR_DIV_0_TRP = 1u << 4;
    static constexpr uint32_t AIRCR_VECTKEY = 0x05FA;      // written in the upper half to take a write
    static constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA05;  // what the upper half reads
    static constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
    static constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
    static constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
    static constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
    static constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
    static constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;
    static constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
    static constexpr uint32_t ICSR_VECTPENDING_SHIFT = 12;
    static constexpr uint32_t ICSR_RETTOBASE = 1u << 11;
    static constexpr uint32_t CCR_NONBASETHRDENA = 1u << 0;
    static constexpr uint32_t CCR_STKALIGN = 1u << 9;
    static constexpr uint32_t DEMCR_TRCENA = 1u << 24;
    // The configurable fault status register's bits and the hard fault
    // status's FORCED, as the Cortex-M3 defines them.
    static constexpr uint32_t CFSR_IACCVIOL = 1u << 0;
    static constexpr uint32_t CFSR_IBUSERR = 1u << 8;
    static constexpr uint32_t CFSR_PRECISERR = 1u << 9;
    static constexpr uint32_t CFSR_BFARVALID = 1u << 15;
    static constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16;
    static constexpr uint32_t CFSR_INVSTATE = 1u << 17;
    static constexpr uint32_t CFSR_INVPC = 1u << 18;
    static constexpr uint32_t CFSR_NOCP = 1u << 19;
    static constexpr uint32_t CFSR_UNALIGNED = 1u << 24;
    static constexpr uint32_t CFSR_MMARVALID = 1u << 7;
    static constexpr uint32_t HFSR_FORCED = 1u << 30;
    // Which handler a fault's CFSR bits belong to: the memory management,
    // bus and usage fault status registers are its three parts.
    static constexpr uint32_t CFSR_MEM_MANAGE_BITS = 0x000000FF;
    static constexpr uint32_t CFSR_BUS_FAULT_BITS = 0x0000FF00;

    // The CFSR bits a fault sets.
    static uint32_t fault_bits(const FaultStatus &fault);
    // A fault the core locked up on, as the chip records it on the way:
    // its CFSR bits, BFAR where it has the address, and FORCED in HFSR, as
    // the fault escalated to a hard fault before the lockup.

    explicit SystemControlSpace(BoardControl &board);

    void reset() override;
    void record_fault(const FaultStatus &fault);
    // A fault the core takes to a handler: its CFSR bits, the address in
    // BFAR or MMFAR where the bits say it is valid, FORCED where it
    // escalated to a hard fault.
    void record_taken_fault(uint32_t cfsr_bits, uint32_t address, bool forced);

    bool line_enabled(unsigned line) const { return exceptions_.enabled(ExceptionState::FIRST_LINE + line); }
    bool line_pending(unsigned line) const { return exceptions_.pending(ExceptionState::FIRST_LINE + line); }
    uint32_t configuration() const { return at_offset(CCR).value(); }
    uint32_t vector_table() const { return at_offset(VTOR).value(); }
    bool trace_enabled() const { return at_offset(DEMCR).value() & DEMCR_TRCENA; }
    ExceptionState &exceptions() { return exceptions_; }
    const ExceptionState &exceptions() const { return exceptions_; }
    // Told after every write that may make an exception due: a pend, an
    // enable, a priority.
    void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }
    // A peripheral's interrupt line or a system exception pended by the
    // hardware (SysTick, the watchdog's NMI).
    void set_line(unsigned line, bool asserted);
    void pend(unsigned number);

private:
    void declare_nvic();
    void declare_control_block();
    void declare_priorities();
    void write_reset_control(uint32_t value);
    void write_interrupt_control(uint32_t value);
    uint32_t interrupt_control() const;
    uint32_t handler_state() const;
    void write_handler_state(uint32_t value);
    uint32_t line_bits(uint64_t bits, unsigned word) const;
    void changed() {
        if (on_change_) on_change_();
    }

    BoardControl &board_;
    static constexpr unsigned WORDS = (INTERRUPT_LINES + 31) / 32;
    ExceptionState exceptions_;
    std::function<void()> on_change_;
};

}  // namespace vboard
