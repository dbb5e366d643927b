// A routine for the board's RAM that takes SysTick's interrupt, for the
// tests of state and history inside an exception handler.
#pragma once

namespace testing_support {

// SysTick's interrupt taken three times, from a vector table in RAM: the
// handler clears the pending bit (a store the trace shows), counts in RAM
// and spins a while, so that points fall inside it. The masks the monitor
// runs with, the table and SysTick are put back before the return.
inline constexpr const char *SYSTICK_INTERRUPTS = R"(
    push {r4-r7, lr}
    ldr r4, =0xe000ed08
    ldr r5, [r4]
    ldr r0, =0x1fff0400
    ldr r1, =handler
    str r1, [r0, #60]
    str r0, [r4]
    ldr r2, =0x1fff0800
    movs r1, #0
    str r1, [r2]
    mrs r6, primask
    mrs r7, faultmask
    ldr r0, =0xe000e010
    ldr r1, =0x7ff
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
    cpsie f
    cpsie i
1:  ldr r3, [r2]
    cmp r3, #3
    blo 1b
    msr faultmask, r7
    msr primask, r6
    movs r1, #0
    str r1, [r0]
    str r5, [r4]
    pop {r4-r7, pc}
    .thumb_func
handler:
    ldr r0, =0xe000ed04
    ldr r1, =0x02000000
    str r1, [r0]
    ldr r2, =0x1fff0800
    ldr r3, [r2]
    adds r3, #1
    str r3, [r2]
    movs r1, #200
2:  subs r1, #1
    bne 2b
    bx lr
)";

}  // namespace testing_support
