@ The stub's first instructions, where the bootstrap jumps once the image
@ has checked out: the registers the bootstrap saved for the monitor go
@ back (the stub returns to the monitor itself), and the work area's place
@ is worked out from the check's, which the bootstrap leaves in r1. The
@ link puts the stub's own entry, which the monitor's g calls directly when
@ the stub was written with the monitor's commands, right behind.

    .syntax unified
    .thumb
    .section .text.boot, "ax"
    .global from_bootstrap
    .thumb_func
from_bootstrap:
    pop.w   {r4-r6, lr}
    movw    r0, #:lower16:STUB_WORK_OFFSET
    add     r0, r1
    .balign 4                       @ the stub's own entry follows, word-aligned
