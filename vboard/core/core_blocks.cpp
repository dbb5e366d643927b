// What the core does at each block it runs: counts its instructions, looks
// at deadlines and stop requests, and stops before an instruction the chip
// would fault on where the engine would not.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>

#include "core.h"

namespace vboard {

// Called for every block the core runs. A block of ROM, or of guarded RAM,
// seen before, with no check due, takes one lookup in the index of known
// blocks (the same for both), an addition and a branch, and writes only its
// address and the count; all else goes to a call of its own, so that this
// path saves no registers.
void Core::on_block(uc_struct *uc, uint64_t address, uint32_t size, void *self) {
    auto &core = *static_cast<Core *>(self);
    const auto at = static_cast<uint32_t>(address);
    core.block_at_ = at;
    if (core.count_known(at, size)) [[likely]] {
        return;
    }
    other_block_hook(uc, address, size, self);
}

void Core::other_block_hook(uc_struct *, uint64_t address, uint32_t size, void *self) {
    static_cast<Core *>(self)->other_block(static_cast<uint32_t>(address), size);
}

// A block of RAM seen before and unchanged, with no check due, is counted
// here; every other block is looked at more closely.
void Core::other_block(uint32_t at, uint32_t size) {
    block_at_ = at | 1;
    slow_block_ = {at, size, instructions_};
    if (window_served_ && served_window_block(at, size)) [[unlikely]] {
        return;
    }
    bool hot = false;
    const uint32_t known = blocks_.visit_plain_ram(at, size, hot);
    const uint64_t counted = instructions_ + known;
    if ((known != CodeBlocks::UNKNOWN) & (counted < next_check_.load(std::memory_order_relaxed))) [[likely]] {
        instructions_ = counted;
        if (hot && guarded_ram_->hot_block(at, size, known)) stop_to_translate(at, size);
        return;
    }
    new_block();
}

// The block the hook saw last: on the common path its size and count are
// the table's (a store that makes guarded RAM forget a block records the
// running one whole first).
Core::BlockPlace Core::current_block() const {
    if (block_at_ & 1) return {slow_block_.address, slow_block_.size};
    return {block_at_, blocks_.known_size(block_at_)};
}

uint64_t Core::current_block_base() const {
    if (block_at_ & 1) return slow_block_.base;
    return instructions_ - blocks_.known_instructions(block_at_);
}

// A store that makes guarded RAM forget a block: the running one is recorded
// whole first, as the table will not know it.
void Core::keep_current_block() {
    if (block_at_ & 1) return;
    const BlockPlace block = current_block();
    slow_block_ = {block.address, block.size, current_block_base()};
    block_at_ |= 1;
}

void Core::no_current_block() {
    block_at_ = 1;
    slow_block_ = {0, 0, instructions_};
}

// The block is the one other_block() recorded.
void Core::new_block() {
    const uint32_t at = slow_block_.address, size = slow_block_.size;
    if (const CodeBlocks::Block *seen = blocks_.known_ram(at, size)) {
        counted(at, *seen);
    } else if (const uint32_t known = blocks_.known_rom(at, size); known != CodeBlocks::UNKNOWN) {
        counted(at, {known, false});
    } else if (const CodeBlocks::Block *checked = faults_ahead_.checked_rom(at, size)) {
        counted(at, *checked);
    } else if (CodeBlocks::Block block = blocks_.decode(at, size); block.undefined_at != CodeBlocks::UNKNOWN) {
        add_register_fixups(block);
        stop_before_undefined(at, size, block);
    } else if (blocks_.in_rom(at)) {
        bool hooks_added = block.multiword && faults_ahead_.find_base_checks(at, size, block);
        hooks_added |= add_register_fixups(block);
        if (block.base_checks != 0) {
            faults_ahead_.check_rom(at, size, block);
        } else {
            blocks_.remember_rom(at, size, block);
        }
        if (hooks_added) {
            translate_afresh(at, size, block.instructions);  // with the hooks in it
        } else {
            counted(at, block);
        }
        if (window_) mark_window_block(at, size, block);
    } else {
        // Not run from these bytes before: the engine may hold a
        // translation of others.
        if (block.multiword) faults_ahead_.find_base_checks(at, size, block);
        add_register_fixups(block);
        blocks_.remember_ram(at, size, block);
        translate_afresh(at, size, block.instructions);
    }
}

// The block is counted and stopped at its start, to run again from a
// translation made afresh.
void Core::translate_afresh(uint32_t at, uint32_t size, uint32_t instructions) {
    instructions_ += instructions;
    stop_to_translate(at, size);
}

// The block, counted already, stops at its start: its translation goes and
// the run goes on from there once the engine is stopped.
void Core::stop_to_translate(uint32_t at, uint32_t size) {
    retranslate_ = {at, size};
    stopped_at_block_ = at;
    engine_.stop();
}

// Every moved-base check went: each block is decoded again as it next runs
// (the one being decoded now is remembered afresh after its checks), and
// those that still hold such an access take their checks back.
void Core::forget_decoded() {
    blocks_.forget_rom();
    blocks_.forget_ram();
    faults_ahead_.forget_rom();
    forget_window_marks();
    guarded_ram_->forget(0, UINT32_MAX);
}

// True if one is new: the block must be translated again to take it.
bool Core::add_register_fixups(const CodeBlocks::Block &block) {
    bool added = false;
    for (uint32_t i = 0; i < block.register_fixups; ++i) added |= register_fixups_->add(block.register_fixup[i]);
    return added;
}

// Before the instruction runs: from an unaligned base it is a usage fault
// there, and it does not run.
void Core::moved_base_reached(uint32_t at, uint32_t base) {
    if ((reg(static_cast<CoreRegister>(base)) & 3) == 0) return;
    name_fault_ahead(at, FaultAhead::Kind::UNALIGNED);
    stopped_at_block_ = at;
    engine_.stop();
}

// Before the instruction runs: it traps there, and does not run.
void Core::trap_reached(uint32_t at, FaultStatus::Kind kind) {
    fault_ = kind == FaultStatus::Kind::DIVIDE_BY_ZERO ? "usage fault: divide by zero" : "usage fault: unaligned access";
    fault_status_ = {kind, 0};
    fault_pc_ = at;
    fault_pc_known_ = true;
    stopped_at_block_ = at;
    engine_.stop();
}

// Before a block with accesses of several words runs: the first whose base
// is not word-aligned is a usage fault, after what comes before it in the
// block has run.
bool Core::stop_before_unaligned(uint32_t at, const CodeBlocks::Block &block) {
    const std::optional<uint32_t> unaligned = faults_ahead_.unaligned_access(block);
    if (!unaligned) return false;
    faults_ahead_.expect({*unaligned, FaultAhead::Kind::UNALIGNED});
    translate_afresh(at, slow_block_.size, block.instructions);
    return true;
}

// As for an instruction ahead that faults, the block stops at its start and
// runs again from a translation that ends at the boundary: the engine stops
// inside a block only where it translated an end.
bool Core::stop_inside_block(uint64_t count) {
    const uint64_t base = current_block_base();
    if (!in_block_hook_ || count <= base || count >= instructions_) return false;
    const BlockPlace block = current_block();
    const uint32_t boundary = blocks_.boundary(block.address, block.size, count - base);
    if (boundary == CodeBlocks::UNKNOWN) return false;
    faults_ahead_.expect({boundary, FaultAhead::Kind::BOUNDARY});
    stop_to_translate(block.address, block.size);
    return true;
}

// Counted and stopped at its start like a block of RAM run afresh; the run
// goes on only up to the instruction.
void Core::stop_before_undefined(uint32_t at, uint32_t size, const CodeBlocks::Block &block) {
    faults_ahead_.expect({block.undefined_at, block.hint ? FaultAhead::Kind::HINT : FaultAhead::Kind::UNDEFINED});
    translate_afresh(at, size, block.instructions);
}

void Core::counted(uint32_t at, const CodeBlocks::Block &block) {
    if (block.base_checks != 0 && stop_before_unaligned(at, block)) return;
    instructions_ += block.instructions;
    if (block.endless || instructions_ >= next_check_.load(std::memory_order_relaxed)) {
        if (stop_requested_.load()) {
            stopped_on_request_ = true;
            stopped_ = true;
            stopped_at_block_ = at;
            engine_.stop();
            return;
        }
        if (guarded_ram_->changes_pending()) {
            // Pages of guarded RAM change their rights with the engine stopped.
            stop_to_translate(at, slow_block_.size);
            return;
        }
        if (trap_checks_->change_pending()) {
            // The traps' hook comes or goes with the engine stopped.
            stop_to_translate(at, slow_block_.size);
            return;
        }
        if (window_ && window_->change_pending()) {
            // So does a device window's mapping.
            stop_to_translate(at, slow_block_.size);
            return;
        }
        if (diverted_reads_.ending()) {
            // So do the pages of memory whose reads were diverted.
            stop_to_translate(at, std::max(current_block().size, 2u));
            return;
        }
        in_block_hook_ = true;
        owner_.check(at, block.endless);
        in_block_hook_ = false;
    }
}

// A stop takes effect at the start of a block, after the block was counted
// but before it runs (or, for a fault, inside it): what did not run comes
// off, to be counted when the run resumes there.
void Core::uncount_rest_of_block(uint32_t stopped_at) {
    const auto [start, size] = current_block();
    if (stopped_at >= start && stopped_at < start + size) {
        instructions_ -= blocks_.decode(stopped_at, start + size - stopped_at).instructions;
    }
    no_current_block();
}

}  // namespace vboard
