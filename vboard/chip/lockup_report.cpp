/*
 * Renders a lockup as text for a reader: the registers, the fault with the status bits that go
 * with it, and the instruction at pc. lockup_report() puts those parts together in that order from
 * the one LockupState it is given, leaving the fault line out when there is no fault. describe()
 * is the one-line form, made from the Lockup alone.
 */
#include "lockup_report.h"

#include <cstdio>

#include "core.h"
#include "disassembler.h"
#include "system_control.h"

namespace vboard {

namespace {

// The configurable fault status register's bits, as the system control
// space records them.
constexpr uint32_t CFSR_IACCVIOL = SystemControlSpace::CFSR_IACCVIOL;
constexpr uint32_t CFSR_IBUSERR = SystemControlSpace::CFSR_IBUSERR;
constexpr uint32_t CFSR_PRECISERR = SystemControlSpace::CFSR_PRECISERR;
constexpr uint32_t CFSR_BFARVALID = SystemControlSpace::CFSR_BFARVALID;
constexpr uint32_t CFSR_UNDEFINSTR = SystemControlSpace::CFSR_UNDEFINSTR;
constexpr uint32_t CFSR_INVSTATE = SystemControlSpace::CFSR_INVSTATE;
constexpr uint32_t CFSR_NOCP = SystemControlSpace::CFSR_NOCP;
constexpr uint32_t CFSR_UNALIGNED = SystemControlSpace::CFSR_UNALIGNED;

// Indexed like LockupState::registers, so the order matters: code_line() takes pc from 15 and
// register_lines() takes xpsr from 16.
constexpr const char *REGISTER_NAMES[] = {"r0", "r1", "r2",  "r3", "r4", "r5", "r6", "r7",  "r8",
                                          "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
constexpr unsigned REGISTERS_PER_LINE = 4;

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// The CFSR and BFAR values are derived from the fault's kind and address, not read back from the
// system control space. An empty string means there is no fault to report.
std::string fault_line(const FaultStatus &fault) {
    using Kind = FaultStatus::Kind;
    const std::string address = hex(fault.address);
    switch (fault.kind) {
    case Kind::NONE: return "";
    case Kind::BUS_FETCH:
        return "fault: instruction bus error fetching from " + address + " (CFSR " + hex(CFSR_IBUSERR) + ")";
    case Kind::EXECUTE_NEVER:
        return "fault: instruction access violation, execute-never area at " + address + " (CFSR " +
               hex(CFSR_IACCVIOL) + ")";
    case Kind::BUS_READ:
    case Kind::BUS_WRITE:
        return std::string("fault: precise data bus error ") + (fault.kind == Kind::BUS_READ ? "reading " : "writing ") +
               address + " (CFSR " + hex(CFSR_PRECISERR | CFSR_BFARVALID) + ", BFAR " + address + ")";
    case Kind::UNDEFINED_INSTRUCTION: return "fault: undefined instruction (CFSR " + hex(CFSR_UNDEFINSTR) + ")";
    case Kind::INVALID_STATE:
        return "fault: invalid state, Thumb bit clear (CFSR " + hex(CFSR_INVSTATE) + ")";
    case Kind::UNALIGNED: return "fault: unaligned access (CFSR " + hex(CFSR_UNALIGNED) + ")";
    case Kind::COPROCESSOR: return "fault: no coprocessor (CFSR " + hex(CFSR_NOCP) + ")";
    case Kind::ESCALATED: return "fault: SVC or breakpoint with faults masked, escalated to a lockup";
    case Kind::EXCEPTION_RETURN: return "fault: exception return that cannot be taken";
    }
    return "";
}

std::vector<std::string> register_lines(const std::array<uint32_t, 17> &registers) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < registers.size(); ++i) {
        char field[24];
        std::snprintf(field, sizeof field, "%-3s %s", REGISTER_NAMES[i], hex(registers[i]).c_str());
        line += "  " + std::string(field);
        // 17 registers at 4 to a line make four full lines; the second test flushes the fifth,
        // which holds xpsr alone.
        if ((i + 1) % REGISTERS_PER_LINE == 0 || i + 1 == registers.size()) {
            lines.push_back(line);
            line.clear();
        }
    }
    // xpsr is the last register, so the note lands on its line.
    if (!(registers[16] & XPSR_THUMB)) {
        lines.back() += " (Thumb bit clear)";
    }
    return lines;
}

std::string code_line(const LockupState &state) {
    const uint32_t pc = state.registers[15];
    std::string where = hex(pc) + (state.symbol.empty() ? "" : " <" + state.symbol + ">");
    // Returning here also keeps the code[0] below from reading an empty buffer.
    if (state.code.empty()) {
        return "  " + where + ": no memory there";
    }
    std::string instruction = Disassembler().first_instruction(state.code, pc);
    if (instruction.empty()) {
        // Thumb code is little-endian, so the second byte goes first to show the half-word's
        // value: bytes 00 de print as "de00". With a single byte to hand, the high half shows as
        // 00.
        char bytes[16];
        std::snprintf(bytes, sizeof bytes, "%02x%02x", state.code.size() > 1 ? state.code[1] : 0, state.code[0]);
        instruction = std::string("not an instruction: ") + bytes;
    }
    return "  " + where + ": " + instruction;
}

}  // namespace

std::string describe(const Lockup &lockup) {
    // Without a place the parentheses go too, and the text ends at the pc.
    return lockup.what + " at pc " + hex_address(lockup.pc) + (lockup.place.empty() ? "" : " (" + lockup.place + ")");
}

std::vector<std::string> lockup_report(const LockupState &state) {
    std::vector<std::string> lines = register_lines(state.registers);
    if (std::string fault = fault_line(state.lockup.fault); !fault.empty()) {
        lines.push_back("  " + fault);
    }
    lines.push_back(code_line(state));
    return lines;
}

}  // namespace vboard
