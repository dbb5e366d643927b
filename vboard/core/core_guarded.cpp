// Guarded RAM: code in SRAM that runs often is counted from a table, as ROM
// is, without its bytes compared each time it runs. The engine does not see
// the firmware's own stores into code, so the pages that hold such code are
// guarded: the engine takes stores into them as into ROM, the core makes
// each store itself, and the page's blocks are looked at afresh. A page
// that is written while guarded gets its right to be written back at the
// next stop, and after a few such times stays unguarded: code that keeps
// writing next to itself runs as code in RAM does everywhere else.
#include <unicorn/unicorn.h>

#include <bit>
#include <cstring>

#include "core.h"

namespace vboard {

namespace {

constexpr unsigned MAX_STRIKES = 4;
// A block may begin this far before the page it reaches into.
constexpr uint32_t LONGEST_BLOCK = 4096;

}  // namespace

// Without the engine's page size or the hook, RAM is only ever compared.
void Core::guard_ram(uint32_t base, uint32_t size, uint8_t *bytes) {
    auto on_store = +[](uc_struct *, uc_mem_type, uint64_t address, int size, int64_t value, void *self) {
        return static_cast<Core *>(self)->on_guarded_store(static_cast<uint32_t>(address), size, value);
    };
    uint32_t page_size = 0;
    uc_hook hook;
    if (uc_ctl_get_page_size(uc_.get(), &page_size) != UC_ERR_OK || !std::has_single_bit(page_size) ||
        base % page_size != 0 || size % page_size != 0 ||
        uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_store), this, base,
                    base + size - 1) != UC_ERR_OK) {
        return;
    }
    page_size_ = page_size;
    guarded_base_ = base;
    guarded_bytes_ = bytes;
    blocks_.set_guarded_ram(base, size);
    guarded_ = blocks_.guarded_ram_table();
    // A debugger's watchpoints take rights from pages of their own.
    debug_->before_rights_change([this] { free_guarded_pages(); });
}

// A block of guarded RAM ran HOT_RUNS times from the bytes it was decoded
// from: once its pages are guarded it is counted from the table. Guarding
// takes a stop at the block's start, with the engine out of the way.
void Core::hot_block(uint32_t at, uint32_t size, uint32_t instructions) {
    if (page_size_ == 0 || !blocks_.in_guarded_ram(at) || !blocks_.in_guarded_ram(at + size - 1) ||
        debug_->watching()) {
        return;
    }
    const uint32_t first = at & ~(page_size_ - 1), last = (at + size - 1) & ~(page_size_ - 1);
    bool guarded = true;
    for (uint32_t page = first; page <= last; page += page_size_) {
        const GuardedPage &state = guarded_pages_[page];
        if (state.strikes >= MAX_STRIKES || state.freeing) return;
        guarded = guarded && state.guarded;
    }
    if (guarded) {
        blocks_.remember_guarded(at, size, instructions);
        return;
    }
    for (uint32_t page = first; page <= last; page += page_size_) {
        if (!guarded_pages_[page].guarded) page_changes_.push_back({page, true});
    }
    guard_for_ = {at, size, instructions};
    stop_to_translate(at, size);
}

// The engine drops a store into a page it may not write; the core makes it
// in the memory behind the page, and what was known of the code there goes.
// Stores into pages guarded for another reason (a debugger's watchpoint)
// are not the core's to take.
bool Core::on_guarded_store(uint32_t address, int size, int64_t value) {
    const uint32_t page = address & ~(page_size_ - 1);
    auto found = guarded_pages_.find(page);
    if (found == guarded_pages_.end() || !found->second.guarded) return false;
    std::memcpy(guarded_bytes_ + (address - guarded_base_), &value, static_cast<size_t>(size));
    // The block running now may be one the table is about to forget.
    if (!(block_at_ & 1)) {
        const BlockPlace block = current_block();
        slow_block_ = {block.address, block.size, current_block_base()};
        block_at_ |= 1;
    }
    forget_guarded(page, page + page_size_);
    GuardedPage &state = found->second;
    if (!state.freeing) {
        state.freeing = true;
        ++state.strikes;
        page_changes_.push_back({page, false});
        next_check_.store(0);  // the next block stops, and the page is freed
    }
    return true;
}

// With the engine stopped.
void Core::apply_page_changes() {
    if (diversion_ending_) end_divert_reads();
    for (const auto &[page, guard] : page_changes_) {
        GuardedPage &state = guarded_pages_[page];
        if (guard && !state.guarded && !debug_->watching()) {
            uc_mem_protect(uc_.get(), page, page_size_, UC_PROT_READ | UC_PROT_EXEC);
            state.guarded = true;
        } else if (!guard && state.guarded) {
            uc_mem_protect(uc_.get(), page, page_size_, UC_PROT_ALL);
            state.guarded = state.freeing = false;
        }
    }
    page_changes_.clear();
    const auto [at, size, instructions] = guard_for_;
    guard_for_ = {0, 0, 0};
    if (size == 0) return;
    for (uint32_t page = at & ~(page_size_ - 1); page <= ((at + size - 1) & ~(page_size_ - 1)); page += page_size_) {
        if (!guarded_pages_[page].guarded) return;
    }
    blocks_.remember_guarded(at, size, instructions);
}

void Core::free_guarded_pages() {
    for (auto &[page, state] : guarded_pages_) {
        if (state.guarded) uc_mem_protect(uc_.get(), page, page_size_, UC_PROT_ALL);
        state.guarded = state.freeing = false;
    }
    page_changes_.clear();
    guard_for_ = {0, 0, 0};
    forget_guarded(guarded_base_, guarded_base_ + 2 * guarded_.count);
}

// Blocks that may reach into [begin, end) are counted from their bytes
// again, and count their runs afresh.
void Core::forget_guarded(uint32_t begin, uint32_t end) {
    if (page_size_ == 0) return;
    const uint32_t from = begin > guarded_base_ + LONGEST_BLOCK ? begin - LONGEST_BLOCK : guarded_base_;
    blocks_.forget_guarded(from, end);
    blocks_.restart_runs(from, end);
}

}  // namespace vboard
