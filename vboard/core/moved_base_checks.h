// Accesses of several words whose base register an instruction before them
// in the same block moves: their address is not known as the block begins,
// so an instruction hook of their own looks at the base as each one runs
// (the chip takes a usage fault where the base is unaligned; the engine
// would make the access). Code in RAM may change under a hook, so each
// check keeps the instruction's bytes and lets a changed instruction go.
//
// The engine looks through every instruction hook for each instruction it
// translates, and again as each hooked one runs, so the checks are few: a
// debugger that writes code all over RAM would otherwise leave a hook at
// every place it ever ran, and each step would cost more than the last.
// Past the most kept, every check goes at once, as the engine empties its
// own translations when they fill, and the core decodes its blocks afresh,
// which finds the checks of the code that still runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

struct uc_struct;

namespace vboard {

class MovedBaseChecks {
public:
    // The most checks kept; one block's checks are always kept whole, so
    // a block of more can hold them all for as long as it runs.
    static constexpr size_t MOST = 256;

    // reached: the instruction at address, still as it was when added, is
    // about to run with its base in register number base (r0-r12, r14).
    // emptied: every check went; what was known of blocks that held one
    // must go too, so that they are decoded and checked again.
    MovedBaseChecks(uc_struct *uc, std::function<void(uint32_t address, uint32_t base)> reached,
                    std::function<void()> emptied)
        : uc_(uc), reached_(std::move(reached)), emptied_(std::move(emptied)) {}
    MovedBaseChecks(const MovedBaseChecks &) = delete;
    MovedBaseChecks &operator=(const MovedBaseChecks &) = delete;

    // Before a block's checks are added: room for count more (at most
    // count new ones), by emptying the table if need be.
    void make_room(size_t count);
    // A check for the instruction at address, whose bytes are encoding (at
    // most 4). True if the instruction had none yet: its block has to be
    // translated again to take the hook.
    bool add(uint32_t address, uint32_t base, std::span<const uint8_t> encoding);
    // With the engine stopped: a hook for each check added since. One the
    // engine refuses is asked for again at the next stop.
    void hook_pending();
    size_t size() const { return checks_.size(); }

private:
    struct Check {
        uint32_t base;
        uint32_t size;
        uint8_t encoding[4];
        size_t hook;  // 0 until the engine next stops
    };
    static void on_instruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    void empty();

    uc_struct *uc_;
    std::function<void(uint32_t, uint32_t)> reached_;
    std::function<void()> emptied_;
    std::unordered_map<uint32_t, Check> checks_;  // by the instruction's address
    std::vector<uint32_t> unhooked_;              // addresses of checks without a hook yet
};

}  // namespace vboard
