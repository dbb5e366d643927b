// Routines for the compute benchmarks, called with the monitor's go command
// (argument in r0, back with bx lr). Each loop turn is one block of ten
// instructions, so the engine's and the board's cost per block shows as it
// would in a compiled inner loop. Position-independent: the benchmark places
// the same bytes in flash and in RAM.
    .syntax unified
    .cpu cortex-m3
    .thumb
    .text

// The store/load loop's buffer: SRAM on this board; another board's RAM
// can be given with --defsym to run the same loops there.
    .ifndef STORE_BUFFER
    .set STORE_BUFFER, 0x1FFF8000
    .endif

// r0: loop turns. Ten ALU instructions a turn, no memory access.
    .global alu_loop
    .type alu_loop, %function
    .thumb_func
alu_loop:
    movs r1, #1
    movs r2, #3
1:  adds r1, r1, r2
    eors r2, r2, r1
    lsls r3, r1, #3
    orrs r3, r3, r2
    subs r2, r3, r1
    rors r1, r1, r2
    adds r2, r2, #7
    mvns r3, r3
    subs r0, r0, #1
    bne 1b
    bx lr

// r0: loop turns. Ten instructions a turn, one store and one load, on a
// buffer in SRAM well away from the code's own page.
    .global store_load_loop
    .type store_load_loop, %function
    .thumb_func
store_load_loop:
    ldr r2, =STORE_BUFFER
    movs r1, #0
1:  str r1, [r2]
    adds r1, r1, #1
    eors r3, r3, r1
    ldr r3, [r2, #4]
    adds r3, r3, r1
    lsls r3, r3, #1
    orrs r3, r3, r1
    mvns r3, r3
    subs r0, r0, #1
    bne 1b
    bx lr

// r0: the end of external RAM. Writes each word of it with its own
// address, so that every page of the board's memory holds data of its own.
    .global fill_external_ram
    .type fill_external_ram, %function
    .thumb_func
fill_external_ram:
    ldr r1, =0x60000000
1:  str r1, [r1]
    adds r1, r1, #4
    cmp r1, r0
    blo 1b
    bx lr

    .ltorg
