// Start-up for running one compute loop on QEMU's mps2-an385 machine (a
// Cortex-M3) for comparison: the loop's 200 M turns, then an exit through
// semihosting so that QEMU ends when the work is done.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a"
    .word 0x20004000  // initial stack pointer, in the machine's SRAM
    .word reset + 1

    .text
    .thumb_func
    .global reset
// The turns: the timed runs' 200 M unless the build gives others (the
// counted runs take two short counts, whose difference is one turn's cost).
    .ifndef TURNS
    .set TURNS, 200000000
    .endif
reset:
    ldr r0, =TURNS
    bl LOOP
    movs r0, #0x18     // SYS_EXIT
    ldr r1, =0x20026   // ADP_Stopped_ApplicationExit
    bkpt 0xab
1:  b 1b
    .ltorg
