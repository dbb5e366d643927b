// Bits of special registers that the Cortex-M3 does not implement and the
// engine keeps: bits 1:0 of the stack pointers, which read 0 (ARMv7-M ARM,
// B1.4.1), and BASEPRI's low half, as the chip implements 4 priority bits.
// An instruction that can write them (MOV, ADD or a load into sp, MSR to
// MSP, PSP, BASEPRI or BASEPRI_MAX) has a hook at the instruction after
// it, which clears those bits before anything reads them. Clearing them is
// right wherever it happens, since the chip never holds them, so a hook
// left behind by code that changed in RAM does no harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct uc_struct;

namespace vboard {

class RegisterFixups {
public:
    static constexpr uint32_t STACK_POINTER_BITS = ~3u;
    static constexpr uint32_t BASEPRI_BITS = 0xF0;

    explicit RegisterFixups(uc_struct *uc) : uc_(uc) {}
    RegisterFixups(const RegisterFixups &) = delete;
    RegisterFixups &operator=(const RegisterFixups &) = delete;

    // A fix-up before the instruction at address. True if it had none yet:
    // it is hooked at the next stop, and the code there translated afresh.
    bool add(uint32_t address);
    // With the engine stopped: a hook for each fix-up that has none.
    void hook_pending();
    // The registers as the chip holds them.
    static void fix(uc_struct *uc);

private:
    static void on_instruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);

    uc_struct *uc_;
    std::unordered_map<uint32_t, size_t> hooks_;  // by address; 0 until hooked
};

}  // namespace vboard
