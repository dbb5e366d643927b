/*
 * Switches pages of RAM between writable and write-protected, so that blocks in them can be
 * counted without comparing bytes. hot_block and on_store only queue changes of rights in
 * page_changes_; apply_changes makes them with the engine stopped, then hands the waiting block to
 * blocks_. A store into a guarded page goes through the host pointer and queues the page's
 * release. Until set_up succeeds, page_size_ is 0 and hot_block turns every block down.
 */
#include "guarded_ram.h"

#include <unicorn/unicorn.h>

#include <bit>
#include <cstring>

namespace vboard {

namespace {

constexpr unsigned MAX_STRIKES = 4;
// A block may begin this far before the page it reaches into.
constexpr uint32_t LONGEST_BLOCK = 4096;

}  // namespace

bool GuardedRam::set_up(uint32_t base, uint32_t size, uint8_t *bytes) {
    // The plus turns the lambda into a plain function pointer, which the cast to void * below
    // needs; self brings the object back.
    auto on_store = +[](uc_struct *, uc_mem_type, uint64_t address, int size, int64_t value, void *self) {
        return static_cast<GuardedRam *>(self)->on_store(static_cast<uint32_t>(address), size, value);
    };
    uint32_t page_size = 0;
    uc_hook hook;
    // page_of masks with page_size_ - 1, which finds a page's start only for a power of two. The
    // hook comes last, so a test that fails before it leaves none behind.
    if (uc_ctl_get_page_size(uc_, &page_size) != UC_ERR_OK || !std::has_single_bit(page_size) ||
        base % page_size != 0 || size % page_size != 0 || !blocks_.can_guard(base, size) ||
        uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_store), this, base,
                    base + size - 1) != UC_ERR_OK) {
        return false;
    }
    page_size_ = page_size;
    base_ = base;
    size_ = size;
    bytes_ = bytes;
    blocks_.set_guarded_ram(base, size);
    // A debugger's watchpoints take rights from pages of their own.
    debug_.before_rights_change([this] { free_pages(); });
    return true;
}

bool GuardedRam::hot_block(uint32_t at, uint32_t size, uint32_t instructions) {
    if (page_size_ == 0 || !blocks_.in_guarded_ram(at) || !blocks_.in_guarded_ram(at + size - 1) ||
        debug_.watching()) {
        return false;
    }
    // A block may straddle pages: with pages of 0x400, 4 bytes at 0x200003FE touch 0x20000000 and
    // 0x20000400, and both must be guarded.
    const uint32_t first = page_of(at), last = page_of(at + size - 1);
    bool guarded = true;
    for (uint32_t page = first; page <= last; page += page_size_) {
        const Page &state = pages_[page];
        if (state.strikes >= MAX_STRIKES || state.freeing) return false;
        guarded = guarded && state.guarded;
    }
    if (guarded) {
        blocks_.remember_guarded(at, size, instructions);
        return false;
    }
    for (uint32_t page = first; page <= last; page += page_size_) {
        if (!pages_[page].guarded) page_changes_.push_back({page, true});
    }
    guard_for_ = {at, size, instructions};
    return true;
}

// The engine drops a store into a page it may not write; it is made here in
// the memory behind the page, and what was known of the code there goes.
// Stores into pages guarded for another reason (a debugger's watchpoint)
// are not this class's to take.
bool GuardedRam::on_store(uint32_t address, int size, int64_t value) {
    const uint32_t page = page_of(address);
    auto found = pages_.find(page);
    if (found == pages_.end() || !found->second.guarded) return false;
    std::memcpy(bytes_ + (address - base_), &value, static_cast<size_t>(size));
    calls_.before_forgetting();
    forget(page, page + page_size_);
    Page &state = found->second;
    // Stores that come before the stop are all made above, but only the first costs a strike and
    // queues the change.
    if (!state.freeing) {
        state.freeing = true;
        ++state.strikes;
        page_changes_.push_back({page, false});
        calls_.stop_soon();
    }
    return true;
}

void GuardedRam::apply_changes() {
    for (const auto &[page, guard] : page_changes_) {
        Page &state = pages_[page];
        // Watchpoints may have been set since the page was queued, so this is asked again.
        if (guard && !state.guarded && !debug_.watching()) {
            uc_mem_protect(uc_, page, page_size_, UC_PROT_READ | UC_PROT_EXEC);
            state.guarded = true;
        } else if (!guard && state.guarded) {
            uc_mem_protect(uc_, page, page_size_, UC_PROT_ALL);
            state.guarded = state.freeing = false;
        }
    }
    page_changes_.clear();
    const auto [at, size, instructions] = guard_for_;
    guard_for_ = {0, 0, 0};
    if (size == 0) return;
    for (uint32_t page = page_of(at); page <= page_of(at + size - 1); page += page_size_) {
        // A page whose guard was not made leaves the block counted from its bytes.
        if (!pages_[page].guarded) return;
    }
    blocks_.remember_guarded(at, size, instructions);
}

void GuardedRam::free_pages() {
    // Strikes are kept, so a page that used them up is not guarded again.
    for (auto &[page, state] : pages_) {
        if (state.guarded) uc_mem_protect(uc_, page, page_size_, UC_PROT_ALL);
        state.guarded = state.freeing = false;
    }
    page_changes_.clear();
    guard_for_ = {0, 0, 0};
    forget(base_, base_ + size_);
}

void GuardedRam::forget(uint32_t begin, uint32_t end) {
    if (page_size_ == 0) return;
    // Comparing before subtracting keeps from inside the RAM: with base_ 0x20000000, begin
    // 0x20003000 gives 0x20002000, and 0x20000800 gives base_.
    const uint32_t from = begin > base_ + LONGEST_BLOCK ? begin - LONGEST_BLOCK : base_;
    blocks_.forget_guarded(from, end);
    blocks_.restart_runs(from, end);
}

}  // namespace vboard
