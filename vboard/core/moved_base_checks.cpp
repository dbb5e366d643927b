/*
 * Keeps a table of instructions by address and gives each an engine hook covering that address
 * alone. Room is made first, then a block's checks are added, and hook_pending installs their
 * hooks at a stop. When one fires, reached_ is called only if memory still holds the bytes kept.
 */
#include "moved_base_checks.h"

#include <unicorn/unicorn.h>

#include <algorithm>

namespace vboard {

void MovedBaseChecks::make_room(size_t count) {
    // Counts the worst case, that all are new: with 250 kept, a block of 7 empties the table even
    // if it holds them already.
    if (count != 0 && checks_.size() + count > MOST) empty();
}

// Also from inside a run: the engine takes a hook out once the run ends,
// and meanwhile passes it over.
void MovedBaseChecks::empty() {
    for (const auto &[address, check] : checks_) {
        if (check.hook != 0) uc_hook_del(uc_, check.hook);
    }
    checks_.clear();
    unhooked_.clear();
    emptied_();
}

bool MovedBaseChecks::add(uint32_t address, uint32_t base, std::span<const uint8_t> encoding) {
    Check check{base, static_cast<uint32_t>(encoding.size()), {}, 0};
    std::copy(encoding.begin(), encoding.end(), check.encoding);
    auto [place, added] = checks_.try_emplace(address, check);
    if (added) {
        unhooked_.push_back(address);
    } else {
        // The hook belongs to the address, not the bytes, so it outlives a changed instruction;
        // losing its handle would leave empty() unable to delete it.
        const size_t hook = place->second.hook;
        place->second = check;
        place->second.hook = hook;
    }
    return added;
}

void MovedBaseChecks::hook_pending() {
    // True drops the address from the list, false keeps it for the next stop.
    std::erase_if(unhooked_, [this](uint32_t address) {
        const auto found = checks_.find(address);
        if (found == checks_.end() || found->second.hook != 0) return true;
        uc_hook hook = 0;
        if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_instruction), this, address,
                        address) != UC_ERR_OK) {
            return false;
        }
        found->second.hook = hook;
        return true;
    });
}

void MovedBaseChecks::on_instruction(uc_struct *uc, uint64_t address, uint32_t, void *self) {
    auto &checks = *static_cast<MovedBaseChecks *>(self);
    const auto at = static_cast<uint32_t>(address);
    const auto found = checks.checks_.find(at);
    if (found == checks.checks_.end()) return;
    const Check &check = found->second;
    uint8_t now[4] = {};
    const bool still_there =
        uc_mem_read(uc, at, now, check.size) == UC_ERR_OK && std::equal(now, now + check.size, check.encoding);
    if (still_there) checks.reached_(at, check.base);
}

}  // namespace vboard
