// Accesses of several words whose base register an instruction before them
// in the same block moves: their address is not known as the block begins,
// so an instruction hook of their own looks at the base as each one runs
// (the chip takes a usage fault where the base is unaligned; the engine
// would make the access). Code in RAM may change under a hook, so each
// check keeps the instruction's bytes and lets a changed instruction go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <span>
#include <unordered_map>

struct uc_struct;

namespace vboard {

class MovedBaseChecks {
public:
    // reached: the instruction at address, still as it was when added, is
    // about to run with its base in register number base (r0-r12, r14).
    MovedBaseChecks(uc_struct *uc, std::function<void(uint32_t address, uint32_t base)> reached)
        : uc_(uc), reached_(std::move(reached)) {}
    MovedBaseChecks(const MovedBaseChecks &) = delete;
    MovedBaseChecks &operator=(const MovedBaseChecks &) = delete;

    // A check for the instruction at address, whose bytes are encoding (at
    // most 4). True if the instruction had none yet: its block has to be
    // translated again to take the hook.
    bool add(uint32_t address, uint32_t base, std::span<const uint8_t> encoding);
    // With the engine stopped: a hook for each check that has none. One the
    // engine refuses is asked for again at the next stop.
    void hook_pending();

private:
    struct Check {
        uint32_t base;
        uint32_t size;
        uint8_t encoding[4];
        size_t hook;  // 0 until the engine next stops
    };
    static void on_instruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);

    uc_struct *uc_;
    std::function<void(uint32_t, uint32_t)> reached_;
    std::unordered_map<uint32_t, Check> checks_;  // by the instruction's address
};

}  // namespace vboard
