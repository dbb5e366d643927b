// The core's faults: what the engine reports, named as the chip's fault
// status registers would record it. With faults masked every fault the
// core takes locks it up, so each ends the run.
#include <unicorn/unicorn.h>

#include "address_map.h"
#include "core.h"

namespace vboard {

namespace {

// The engine's exception numbers for the ARM core. A data abort comes only
// from an access the core itself refuses for its alignment (an exclusive
// load, say): failed accesses to memory are the memory hook's, below.
constexpr uint32_t EXCEPTION_SVC = 2;
constexpr uint32_t EXCEPTION_PREFETCH_ABORT = 3;
constexpr uint32_t EXCEPTION_DATA_ABORT = 4;
constexpr uint32_t EXCEPTION_EXIT = 8;
constexpr uint32_t SVC_BYTES = 2;  // always a 16-bit instruction in Thumb

const char *exception_name(uint32_t number) {
    switch (number) {
    case 1: return "undefined instruction";
    case EXCEPTION_SVC: return "SVC instruction";
    case EXCEPTION_PREFETCH_ABORT: return "bus fault on instruction fetch";
    case EXCEPTION_DATA_ABORT: return "usage fault: unaligned access";
    case 7: return "breakpoint instruction";
    case EXCEPTION_EXIT: return "exception return";
    case 17: return "coprocessor instruction";
    case 18: return "invalid state";
    case 22: return "unaligned access";
    default: return "exception";
    }
}

FaultStatus::Kind exception_fault(uint32_t number) {
    using Kind = FaultStatus::Kind;
    switch (number) {
    case 1: return Kind::UNDEFINED_INSTRUCTION;
    case EXCEPTION_SVC: case 7: return Kind::ESCALATED;
    case EXCEPTION_DATA_ABORT: return Kind::UNALIGNED;
    case 17: return Kind::COPROCESSOR;
    case 18: return Kind::INVALID_STATE;
    case 22: return Kind::UNALIGNED;
    case EXCEPTION_EXIT: return Kind::EXCEPTION_RETURN;
    default: return Kind::NONE;
    }
}

// The default memory map makes the peripheral, device and system areas
// execute-never: a fetch from there is a memory management fault on the
// chip, not a bus fault, whatever is mapped there.
using chip::DEVICE_AREA;
using chip::EXTERNAL_RAM_AREA;
using chip::PERIPHERAL_AREA;

bool execute_never(uint32_t address) {
    return (address >= PERIPHERAL_AREA && address < EXTERNAL_RAM_AREA) || address >= DEVICE_AREA;
}

std::string fetch_fault_text(uint32_t address) {
    return (execute_never(address) ? "memory management fault fetching from " : "bus fault fetching from ") +
           hex_address(address);
}

FaultStatus fetch_fault(uint32_t address) {
    return {execute_never(address) ? FaultStatus::Kind::EXECUTE_NEVER : FaultStatus::Kind::BUS_FETCH, address};
}

bool is_fetch(uc_mem_type type) { return type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT; }

}  // namespace

void Core::on_exception(uint32_t number) {
    // The engine's pc is past an SVC; the chip names the SVC itself.
    fault_pc_ = pc() - (number == EXCEPTION_SVC ? SVC_BYTES : 0);
    if (number == EXCEPTION_PREFETCH_ABORT) {
        // A fetch from where nothing executes: named like every other
        // fetch fault, by its address.
        fault_ = fetch_fault_text(fault_pc_);
        fault_status_ = fetch_fault(fault_pc_);
    } else {
        fault_ = exception_name(number);
        fault_status_ = {exception_fault(number), 0};
    }
    fault_pc_known_ = true;
    engine_.stop();
}

bool Core::on_bad_access(int type, uint32_t address, int size, int64_t value) {
    const auto kind = static_cast<uc_mem_type>(type);
    if (diverted_reads_.covers(address)) {
        if (kind == UC_MEM_READ_PROT) {
            diverted_reads_.read(address, static_cast<unsigned>(size));
            return true;
        }
        if (is_fetch(kind)) {
            fault_ = "bus fault fetching from " + hex_address(address) + ": the flash is busy programming";
            fault_status_ = {FaultStatus::Kind::BUS_FETCH, address};
            return false;
        }
    }
    if (kind == UC_MEM_READ_PROT) {
        // A page a watchpoint made unreadable: the debugger's, no fault.
        if (auto going_on = debug_->on_protected(false, address, size, value)) return *going_on;
    }
    if (is_fetch(kind)) {
        fault_ = fetch_fault_text(address);
        fault_status_ = fetch_fault(address);
    } else {
        const bool write = kind == UC_MEM_WRITE_UNMAPPED || kind == UC_MEM_WRITE_PROT;
        fault_ = (write ? "bus fault writing " : "bus fault reading ") + hex_address(address);
        fault_status_ = {write ? FaultStatus::Kind::BUS_WRITE : FaultStatus::Kind::BUS_READ, address};
    }
    return false;
}

std::string Core::fault_text(int error) {
    if (!fault_.empty()) {
        return fault_;
    }
    using Kind = FaultStatus::Kind;
    switch (error) {
    case UC_ERR_INSN_INVALID:
        fault_status_.kind = (reg(CoreRegister::XPSR) & XPSR_THUMB) ? Kind::UNDEFINED_INSTRUCTION : Kind::INVALID_STATE;
        return (reg(CoreRegister::XPSR) & XPSR_THUMB) ? "usage fault: undefined instruction"
                                                       : "usage fault: invalid state (branch to an even address)";
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED:
        fault_status_.kind = Kind::UNALIGNED;
        return "usage fault: unaligned access";
    case UC_ERR_FETCH_PROT:
        fault_status_ = fetch_fault(pc());
        return fetch_fault_text(pc());
    case UC_ERR_NOMEM: return "the host ran out of memory";
    default: return "fault the core cannot name (engine error " + std::to_string(error) + ")";
    }
}

}  // namespace vboard
