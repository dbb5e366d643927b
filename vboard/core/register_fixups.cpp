#include "register_fixups.h"

#include <unicorn/unicorn.h>

namespace vboard {

bool RegisterFixups::add(uint32_t address) {
    return hooks_.try_emplace(address, 0).second;
}

void RegisterFixups::hook_pending() {
    for (auto &[address, hook] : hooks_) {
        if (hook != 0) continue;
        uc_hook added = 0;
        if (uc_hook_add(uc_, &added, UC_HOOK_CODE, reinterpret_cast<void *>(on_instruction), this, address, address) ==
            UC_ERR_OK) {
            hook = added;
            // Code translated there before runs without the hook.
            uc_ctl_remove_cache(uc_, address, uint64_t{address} + 2);
        }
    }
}

void RegisterFixups::on_instruction(uc_struct *uc, uint64_t, uint32_t, void *) {
    fix(uc);
}

void RegisterFixups::fix(uc_struct *uc) {
    // sp first: unprivileged code cannot write MSP and PSP by name, and
    // only the one in use as sp can have changed then.
    for (const int which : {UC_ARM_REG_SP, UC_ARM_REG_MSP, UC_ARM_REG_PSP}) {
        uint32_t value = 0;
        uc_reg_read(uc, which, &value);
        if (value & ~STACK_POINTER_BITS) {
            value &= STACK_POINTER_BITS;
            uc_reg_write(uc, which, &value);
        }
    }
    uint32_t basepri = 0;
    uc_reg_read(uc, UC_ARM_REG_BASEPRI, &basepri);
    if (basepri & ~BASEPRI_BITS) {
        basepri &= BASEPRI_BITS;
        uc_reg_write(uc, UC_ARM_REG_BASEPRI, &basepri);
    }
}

}  // namespace vboard
