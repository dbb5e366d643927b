// The traps that the configuration and control register turns on: a
// divide by zero (CCR.DIV_0_TRP) and any unaligned single load or store of
// a half-word or a word (CCR.UNALIGN_TRP) are usage faults on the chip
// (ARMv7-M Architecture Reference Manual, B3.2.8 and A3.2.1). The engine
// divides by zero to 0 and makes any single access at any address, so
// while a trap is on one instruction hook looks at every instruction
// before it runs. Off, as from reset, nothing is hooked and nothing costs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "disassembler.h"
#include "fault_status.h"

struct uc_struct;

namespace vboard {

class TrapChecks {
public:
    struct Traps {
        bool divide_by_zero = false;
        bool unaligned = false;
        bool any() const { return divide_by_zero || unaligned; }
    };
    // reached: the instruction at address is about to run and traps as
    // kind says; it must not run.
    using Reached = std::function<void(uint32_t address, FaultStatus::Kind kind)>;

    TrapChecks(uc_struct *uc, Reached reached) : uc_(uc), reached_(std::move(reached)) {}
    TrapChecks(const TrapChecks &) = delete;
    TrapChecks &operator=(const TrapChecks &) = delete;

    // What the firmware has asked for. A trap whose hook is in place
    // counts from the next instruction; the hook itself comes or goes
    // with apply().
    void want(Traps traps) { wanted_ = traps; }
    // The hook has to come or go.
    bool change_pending() const { return wanted_.any() != (hook_ != 0); }
    // With the engine stopped: true if the hook came or went, so that code
    // already translated has to be translated afresh.
    bool apply();
    // Every instruction is hooked: the engine's pc is exact at a stop.
    bool active() const { return hook_ != 0; }

private:
    enum class Kind : uint8_t { NONE, DIVIDE, ACCESS };
    // An instruction as last decoded at its address, kept with its bytes:
    // code in RAM may change under the hook.
    struct Seen {
        uint32_t size = 0;
        uint8_t encoding[4] = {};
        Kind kind = Kind::NONE;
        unsigned divisor = 0;
    };
    static void on_instruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    void look_at(uint32_t address, uint32_t size);
    const Seen &seen(uint32_t address, const uint8_t *encoding, uint32_t size);
    bool unaligned(uint32_t address, const Seen &instruction);

    uc_struct *uc_;
    Reached reached_;
    Traps wanted_;
    size_t hook_ = 0;
    std::unique_ptr<Disassembler> disassembler_;
    std::unordered_map<uint32_t, Seen> seen_;
};

}  // namespace vboard
