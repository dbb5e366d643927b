#include "core_debug.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <utility>

namespace vboard {

namespace {

constexpr uint32_t PAGE = 0x400;  // the engine's page for the ARM core

bool overlaps(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
    return a < b + b_length && b < a + a_length;
}

uint32_t rights_without(WatchAccess access) {
    uint32_t rights = UC_PROT_ALL;
    if (static_cast<unsigned>(access) & static_cast<unsigned>(WatchAccess::READ)) rights &= ~UC_PROT_READ;
    if (static_cast<unsigned>(access) & static_cast<unsigned>(WatchAccess::WRITE)) rights &= ~UC_PROT_WRITE;
    return rights;
}

}  // namespace

CoreDebug::~CoreDebug() {
    remove_all();
}

void CoreDebug::stop_with(DebugHit hit) {
    if (!hit_) hit_ = hit;
    uc_emu_stop(uc_);
}

std::optional<DebugHit> CoreDebug::take_hit() {
    return std::exchange(hit_, std::nullopt);
}

bool CoreDebug::has_breakpoint(uint32_t address) const {
    return std::any_of(breakpoints_.begin(), breakpoints_.end(),
                       [address](const Breakpoint &b) { return b.address == address; });
}

// The hook's range is the one instruction, so no other code pays for it;
// translations of that address made before it was set are dropped.
bool CoreDebug::insert_breakpoint(uint32_t address) {
    address &= ~1u;
    if (has_breakpoint(address)) return true;
    uc_hook hook = 0;
    if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(breakpoint_hook), this, address, address) !=
        UC_ERR_OK) {
        return false;
    }
    breakpoints_.push_back({address, hook});
    uc_ctl_remove_cache(uc_, address, address + 4);
    return true;
}

bool CoreDebug::remove_breakpoint(uint32_t address) {
    address &= ~1u;
    auto found = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                              [address](const Breakpoint &b) { return b.address == address; });
    if (found == breakpoints_.end()) return false;
    uc_hook_del(uc_, found->hook);
    breakpoints_.erase(found);
    uc_ctl_remove_cache(uc_, address, address + 4);
    return true;
}

void CoreDebug::breakpoint_hook(uc_struct *, uint64_t address, uint32_t, void *self) {
    auto &debug = *static_cast<CoreDebug *>(self);
    if (debug.suspended_ || debug.step_from_ == address) return;
    debug.stop_with({DebugHit::Kind::BREAKPOINT, static_cast<uint32_t>(address)});
}

bool CoreDebug::stops_before(uint32_t address) {
    if (suspended_ || step_from_ == address) return false;
    // A range step that comes to a hint outside its range ends before it,
    // as the range's hooks end it before any other instruction there.
    DebugHit::Kind kind = DebugHit::Kind::BREAKPOINT;
    if (!has_breakpoint(address)) {
        if (!outside_range(address)) return false;
        kind = DebugHit::Kind::LEFT_RANGE;
    }
    if (!hit_) hit_ = DebugHit{kind, address};
    return true;
}

const CoreDebug::Region *CoreDebug::region_of(uint32_t address) const {
    for (const Region &region : regions_) {
        if (address - region.base < region.size) return &region;
    }
    return nullptr;
}

// The last byte is reckoned in 64 bits: a length that runs past the top of
// the address space must not wrap round into the region it started in.
bool CoreDebug::within_one_region(uint32_t address, uint32_t length) const {
    const Region *first = region_of(address);
    const uint64_t last = uint64_t{address} + length - 1;
    return first && first->kind != Region::Kind::ROM && last <= UINT32_MAX &&
           region_of(static_cast<uint32_t>(last)) == first;
}

bool CoreDebug::insert_watchpoint(uint32_t address, uint32_t length, WatchAccess access) {
    if (length == 0) length = 1;
    if (!within_one_region(address, length)) return false;
    watchpoints_.push_back({address, length, access});
    apply_protection();
    return true;
}

bool CoreDebug::remove_watchpoint(uint32_t address, uint32_t length, WatchAccess access) {
    if (length == 0) length = 1;
    auto found = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint &w) {
        return w.address == address && w.length == length && w.access == access;
    });
    if (found == watchpoints_.end()) return false;
    watchpoints_.erase(found);
    apply_protection();
    return true;
}

// Gives every protected page its rights back, then takes away what the
// watchpoints now need: a read watch takes reads, a write watch writes.
void CoreDebug::apply_protection() {
    for (const auto &listener : before_rights_change_) listener();
    for (const Protected &page : protected_) {
        uc_mem_protect(uc_, page.base, page.size, UC_PROT_ALL);
    }
    protected_.clear();
    for (const Watchpoint &watch : watchpoints_) {
        const Region *region = region_of(watch.address);
        const bool ram = region->kind == Region::Kind::RAM;
        uint32_t begin = ram ? watch.address & ~(PAGE - 1) : region->base;
        uint64_t end = ram ? ((uint64_t{watch.address} + watch.length + PAGE - 1) & ~uint64_t{PAGE - 1})
                           : uint64_t{region->base} + region->size;
        uint32_t size = ram ? PAGE : region->size;
        for (uint64_t page = begin; page < end; page += size) {
            auto known = std::find_if(protected_.begin(), protected_.end(),
                                      [page](const Protected &p) { return p.base == page; });
            if (known == protected_.end()) {
                protected_.push_back({static_cast<uint32_t>(page), size, UC_PROT_ALL});
                known = protected_.end() - 1;
            }
            known->rights &= rights_without(watch.access);
        }
    }
    for (const Protected &page : protected_) {
        uc_mem_protect(uc_, page.base, page.size, page.rights);
    }
    bool watching = !watchpoints_.empty();
    if (watching && !protection_hook_) {
        // Reads come by way of the core's own hook for unreadable memory.
        uc_hook_add(uc_, &protection_hook_, UC_HOOK_MEM_WRITE_PROT,
                    reinterpret_cast<void *>(protection_hook), this, 1, 0);
        uc_hook_add(uc_, &exact_pc_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(every_instruction_hook), this, 1,
                    0);
        forget_translations();
    } else if (!watching && protection_hook_) {
        uc_hook_del(uc_, protection_hook_);
        uc_hook_del(uc_, exact_pc_hook_);
        protection_hook_ = exact_pc_hook_ = 0;
        forget_translations();
    }
}

void CoreDebug::forget_translations() {
    for (const Region &region : regions_) {
        if (region.kind != Region::Kind::DEVICE) uc_ctl_remove_cache(uc_, region.base, static_cast<uint64_t>(region.base) + region.size);
    }
}

void CoreDebug::every_instruction_hook(uc_struct *, uint64_t, uint32_t, void *) {}

bool CoreDebug::protection_hook(uc_struct *, int type, uint64_t address, int size, int64_t value, void *self) {
    return static_cast<CoreDebug *>(self)
        ->on_protected(type == UC_MEM_WRITE_PROT, static_cast<uint32_t>(address), size, value)
        .value_or(false);
}

// An access to a page whose rights a watchpoint took. A watched access
// stops the run with the access undone (returning false faults it, and the
// engine puts the core back to the start of the instruction); any other
// access is done as if the page had all its rights.
std::optional<bool> CoreDebug::on_protected(bool write, uint32_t address, int size, int64_t value) {
    auto page = std::find_if(protected_.begin(), protected_.end(),
                             [address](const Protected &p) { return address - p.base < p.size; });
    if (page == protected_.end()) return std::nullopt;
    auto wanted = write ? WatchAccess::WRITE : WatchAccess::READ;
    for (const Watchpoint &watch : watchpoints_) {
        if (!suspended_ && (static_cast<unsigned>(watch.access) & static_cast<unsigned>(wanted)) &&
            overlaps(address, static_cast<uint32_t>(size), watch.address, watch.length)) {
            stop_with({DebugHit::Kind::WATCHPOINT, std::max(address, watch.address), watch.access});
            return false;
        }
    }
    const Region *region = region_of(address);
    if (write && region && region->kind == Region::Kind::RAM) {
        // The engine drops a store it was allowed to go on with; RAM takes it here.
        uint32_t bytes = static_cast<uint32_t>(value);
        uc_mem_write(uc_, address, &bytes, static_cast<size_t>(size));
    }
    return true;
}

void CoreDebug::set_range(uint32_t begin, uint32_t end) {
    clear_range();
    range_begin_ = begin;
    range_end_ = end;
    if (begin > 0) {
        uc_hook_add(uc_, &range_hooks_[0], UC_HOOK_CODE, reinterpret_cast<void *>(range_hook), this, 0, begin - 1);
    }
    uc_hook_add(uc_, &range_hooks_[1], UC_HOOK_CODE, reinterpret_cast<void *>(range_hook), this, end, 0xFFFFFFFF);
    if (!range_hooks_[0]) std::swap(range_hooks_[0], range_hooks_[1]);
    forget_translations();
}

void CoreDebug::clear_range() {
    if (!range_hooks_[0]) return;
    for (uc_hook &hook : range_hooks_) {
        if (hook) uc_hook_del(uc_, hook);
        hook = 0;
    }
    forget_translations();
}

void CoreDebug::range_hook(uc_struct *, uint64_t address, uint32_t, void *self) {
    auto &debug = *static_cast<CoreDebug *>(self);
    if (debug.suspended_ || debug.step_from_ == address) return;
    debug.stop_with({DebugHit::Kind::LEFT_RANGE, static_cast<uint32_t>(address)});
}

void CoreDebug::remove_all() {
    while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.back().address);
    watchpoints_.clear();
    apply_protection();
    clear_range();
}

}  // namespace vboard
