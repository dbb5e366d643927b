// The core's runs: from where the board says to an end address, a stop, a
// fault or, for a debugger, a breakpoint, a watchpoint or a number of
// steps; and where a stopped run left the pc and the count.
#include <unicorn/unicorn.h>

#include <utility>

#include "core.h"
#include "fault_locator.h"

namespace vboard {

// The pc where the run stopped, the rest of the block it stopped in taken
// off the count.
uint32_t Core::settle() {
    uint32_t stopped_at = pc();
    if (auto faulted = data_fault_pc()) stopped_at_block_ = faulted;
    if (std::exchange(stopped_in_access_, false)) {
        if (auto made = instruction_in_block(device_access_.address, device_access_.write)) stopped_at_block_ = made;
    }
    // A fault named at another instruction than the engine's pc (an SVC's)
    // leaves the pc there too, for the report and a debugger.
    if (fault_pc_known_ && fault_pc_ != stopped_at) stopped_at_block_ = fault_pc_;
    if (stopped_at_block_) {
        stopped_at = *std::exchange(stopped_at_block_, std::nullopt);
        // The engine takes the Thumb bit from the pc written: keep the state.
        const uint32_t thumb = (reg(CoreRegister::XPSR) & XPSR_THUMB) ? 1 : 0;
        set_reg(CoreRegister::PC, stopped_at | thumb);
    }
    uncount_rest_of_block(stopped_at);
    return stopped_at;
}

// The engine leaves the pc of a failed load or store where it last wrote
// it, which may be an earlier block; the block hook saw the block that
// failed, and the instruction is found in it from the registers.
std::optional<uint32_t> Core::data_fault_pc() {
    using Kind = FaultStatus::Kind;
    const BlockPlace block = current_block();
    if (fault_pc_known_ || (fault_status_.kind != Kind::BUS_READ && fault_status_.kind != Kind::BUS_WRITE) ||
        block.size == 0) {
        return std::nullopt;
    }
    return instruction_in_block(fault_status_.address, fault_status_.kind == Kind::BUS_WRITE).value_or(block.address);
}

// The instruction of the current block that made the access at address,
// worked out from the registers as they are before it: the engine leaves a
// run inside an access with them so.
std::optional<uint32_t> Core::instruction_in_block(uint32_t address, bool store) {
    const auto [start, size] = current_block();
    if (size == 0) return std::nullopt;
    std::vector<uint8_t> code(size);
    if (!engine_.read(start, code)) return std::nullopt;
    CoreRegisters registers{};
    for (unsigned n = 0; n < registers.size(); ++n) registers[n] = reg(static_cast<CoreRegister>(n));
    auto block = faults_ahead_.disassembler().instructions(code, start, registers);
    const auto literal = [this](uint32_t at) -> std::optional<uint32_t> {
        uint8_t bytes[4];
        if (!engine_.read(at, bytes)) return std::nullopt;
        return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    };
    return faulting_instruction(block, address, store, registers, literal);
}

// What waits for the engine to stop: the end of a diversion of reads, then
// guarded RAM's pages changing their rights.
void Core::rights_with_engine_stopped() {
    if (diverted_reads_.ending()) diverted_reads_.end();
    guarded_ram_->apply_changes();
    apply_window();
    // Code translated without the traps' hook would run unchecked.
    if (trap_checks_->apply()) debug_->forget_translations();
}

// A run from a breakpoint (or within a step range) takes its first step
// alone, with the hooks there letting it go, then goes on.
int Core::engine_run(uint32_t from, uint32_t end, uint64_t count) {
    if ((count != 0) != counted_translations_) {
        debug_->forget_translations();
        counted_translations_ = count != 0;
    }
    if (debug_->active() && debug_->must_step_first(from)) {
        debug_->stepping_from(from);
        int error = start_engine(from, end, 1);
        debug_->stepping_from(std::nullopt);
        uint32_t at = pc();
        if (error != UC_ERR_OK || !fault_.empty() || stopped_ || count == 1 || at == end) return error;
        from = at;
        if (count) --count;
    }
    return start_engine(from, end, count);
}

// One run of the engine. A block of RAM not run from its bytes as they are
// stops at its start (the engine does not see the firmware's own stores into
// code); its old translation goes and the run goes on from there, for what
// is left of its count. So does a block that holds an instruction the chip
// would fault on and the engine would not (one the chip does not have, an
// access of several words from an unaligned address), but only up to that
// instruction, which then faults.
int Core::start_engine(uint32_t from, uint32_t end, uint64_t count) {
    uint32_t until = end;  // or an instruction ahead that faults
    FaultAhead::Kind reached_kind = FaultAhead::Kind::UNDEFINED;
    for (uint32_t start = from | 1;;) {
        retranslate_ = {0, 0};
        const uint64_t before = instructions_;
        const int error = engine_.start(start, until, count);
        const uint32_t at = settle();
        // At the undefined instruction, unless a count of steps ended just
        // before it: then it faults on the next step, as on the chip.
        const bool steps_done = count != 0 && instructions_ - before >= count;
        const bool clean = error == UC_ERR_OK && fault_.empty() && !stopped_ && !steps_done;
        if (until != end && reached_kind == FaultAhead::Kind::BOUNDARY && (at == until || retranslate_.size == 0 || !clean)) {
            // The translation that ends at the boundary would stop every
            // later run of the block there too, however this one ended.
            engine_.forget_translations(start & ~1u, until - (start & ~1u));
            if (at == until && clean) {
                if (count != 0) count -= instructions_ - before;
                until = end;
                start = at | 1;
                continue;
            }
            until = end;
        }
        if (until != end && at == until && error == UC_ERR_OK && fault_.empty() && !stopped_ && !steps_done) {
            if (reached_kind != FaultAhead::Kind::HINT) {
                fault_reached(at, reached_kind);
                return error;
            }
            if (!carry_out_hint(at) || stopped_ || !steps_left_after(count, before)) return error;
            until = end;
            start = pc() | 1;
            continue;
        }
        // A block on the way there may stop to be translated afresh: the
        // run still goes only as far as the instruction.
        if (retranslate_.size == 0) return error;
        faults_ahead_.hook_pending();
        register_fixups_->hook_pending();
        engine_.forget_translations(retranslate_.address, retranslate_.size);
        rights_with_engine_stopped();
        if (error != UC_ERR_OK || !fault_.empty() || stopped_ || at == end) return error;
        if (auto ahead = faults_ahead_.take()) {
            if (ahead->address == at && ahead->kind == FaultAhead::Kind::HINT) {
                // Steps used up on the way leave the hint to the next run.
                if (count != 0 && instructions_ - before >= count) return error;
                if (!carry_out_hint(at) || stopped_ || !steps_left_after(count, before)) return error;
                start = pc() | 1;
                continue;
            }
            if (ahead->address == at) {
                fault_reached(at, ahead->kind);
                return error;
            }
            until = ahead->address;
            reached_kind = ahead->kind;
        }
        if (!steps_left_after(count, before)) return error;
        // On again in the state the core is in: a branch to an even address
        // must still fault as the chip does.
        start = at | ((reg(CoreRegister::XPSR) & XPSR_THUMB) ? 1 : 0);
    }
}

// Takes off a count of steps (0: a run without one) what the engine's
// start that began at count before has run by now: the instructions before
// a hint as well as the hint, and the time the core slept in it, which an
// exact run's end bounds. False when no step is left.
bool Core::steps_left_after(uint64_t &count, uint64_t before) const {
    if (count == 0) return true;
    const uint64_t ran = instructions_ - before;
    if (ran >= count) return false;
    count -= ran;
    return true;
}

// A hint, stopped before: counted, the pc past it, and its effect. SEV
// sets the event register, WFE takes it or sleeps, WFI sleeps; a sleep that
// nothing can end is the core's lockup, named at the hint. The engine never
// runs it, so a breakpoint on it stops the run here.
//
// It begins as a block does: a deadline that fell due at the end of the
// code before it is looked at first, and an interrupt due there is taken
// before the hint, at that instruction boundary (ARMv7-M ARM, B1.5), so
// that a WFI does not sleep through an interrupt that came before it.
bool Core::carry_out_hint(uint32_t at) {
    if (debug_->active() && debug_->stops_before(at)) {
        stopped_ = true;
        return true;
    }
    if (instructions_ >= next_check_.load(std::memory_order_relaxed)) {
        owner_.check(at, false);
        if (stopped_) return true;
    }
    uint16_t code[2] = {};
    engine_.read(at, {reinterpret_cast<uint8_t *>(code), sizeof code});
    const bool wide = code[0] == 0xF3AF;
    const unsigned which = wide ? code[1] & 0xFF : (code[0] >> 4) & 0xF;  // 1 YIELD, 2 WFE, 3 WFI, 4 SEV
    ++instructions_;
    set_reg(CoreRegister::PC, (at + (wide ? 4 : 2)) | 1);
    constexpr unsigned WFE = 2, WFI = 3, SEV = 4;
    if (which == SEV) event_ = true;
    if (which == WFE && std::exchange(event_, false)) return true;
    if (which != WFE && which != WFI) return true;
    if (owner_.sleep(at)) return true;
    fault_ = which == WFI ? "sleeps in WFI, and no interrupt can wake the core"
                          : "sleeps in WFE, and no event or interrupt can wake the core";
    fault_status_ = {};
    fault_pc_ = at;
    fault_pc_known_ = true;
    set_reg(CoreRegister::PC, at | 1);
    return false;
}

// As the engine names the undefined instructions and unaligned accesses it
// knows.
void Core::fault_reached(uint32_t at, FaultAhead::Kind kind) {
    name_fault_ahead(at, kind);
    set_reg(CoreRegister::PC, at | ((reg(CoreRegister::XPSR) & XPSR_THUMB) ? 1 : 0));
}

void Core::name_fault_ahead(uint32_t at, FaultAhead::Kind kind) {
    const bool undefined = kind == FaultAhead::Kind::UNDEFINED;
    fault_ = undefined ? "usage fault: undefined instruction" : "usage fault: unaligned access";
    fault_status_ = {undefined ? FaultStatus::Kind::UNDEFINED_INSTRUCTION : FaultStatus::Kind::UNALIGNED, 0};
    fault_pc_ = at;
    fault_pc_known_ = true;
}

Core::Halt Core::run(uint32_t from, uint32_t end, uint64_t count) {
    fault_.clear();
    fault_status_ = {};
    fault_pc_known_ = false;
    stopped_on_request_ = false;
    stopped_ = false;
    stopped_in_access_ = false;
    stopped_at_block_.reset();
    rights_with_engine_stopped();
    int error = engine_run(from, end, count);
    uint32_t stopped_at = pc();
    if (auto hit = debug_->take_hit()) {
        // A watchpoint's stop is the engine's fault on a page without the
        // right; the access has not happened.
        return {Halt::Why::DEBUG, {}, 0, {}, *hit};
    }
    if (error != UC_ERR_OK || !fault_.empty()) {
        std::string text = fault_text(error);
        return {Halt::Why::FAULT, text, fault_pc_known_ ? fault_pc_ : stopped_at, fault_status_};
    }
    if (stopped_on_request_) {
        return {Halt::Why::REQUESTED, {}, 0, {}, {}};
    }
    return {Halt::Why::STOPPED, {}, 0, {}, {}};
}

unsigned Core::instructions_in_step_at(uint32_t address) {
    uint16_t halfword = 0;
    if (!engine_.read(address, {reinterpret_cast<uint8_t *>(&halfword), 2})) return 1;
    unsigned mask = halfword & 0xF;
    if ((halfword & 0xFF00) != 0xBF00 || mask == 0) return 1;
    // The mask's lowest set bit marks the block's last instruction.
    return 1 + 4 - static_cast<unsigned>(__builtin_ctz(mask));
}

}  // namespace vboard
