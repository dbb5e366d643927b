// Start-up of the monitor on QEMU's mps2-an385 machine (a Cortex-M3), for
// timing the monitor's own console code there beside the board. Its RAM
// needs no copying: QEMU loads every segment of the image where it belongs.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a"
    .word 0x20400000  // initial stack pointer: the top of the SSRAM at 0x20000000
    .word reset + 1

    .text
    .thumb_func
    .global reset
reset:
    movs r0, #0
    bl serial_init
1:  bl monitor_main
    b 1b
