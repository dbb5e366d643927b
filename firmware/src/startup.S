/* Vector table, reset sequence and exception stubs. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .romvector, "a"
    .align 2
vector_table:
    .word _main_stack               /*  0 initial main stack pointer */
    .word reset_entry               /*  1 Reset */
    .word intr_entry                /*  2 NMI */
    .word hardfault_entry           /*  3 HardFault */
    .word intr_entry                /*  4 MemManage */
    .word intr_entry                /*  5 BusFault */
    .word intr_entry                /*  6 UsageFault */
    .word intr_entry                /*  7 reserved */
    .word intr_entry                /*  8 reserved */
    .word intr_entry                /*  9 reserved */
    .word intr_entry                /* 10 reserved */
    .word svc_entry                 /* 11 SVCall */
    .word intr_entry                /* 12 DebugMonitor */
    .word intr_entry                /* 13 reserved */
    .word pendsv_entry              /* 14 PendSV */
    .word intr_entry                /* 15 SysTick */
    .rept 48
    .word intr_entry                /* 16..63 peripheral interrupt lines */
    .endr

    .text

/*
 * Reset:
 *   1. mask interrupts and faults; nothing unmasks them again
 *   2. board_setup: watchdog off, clock from the PLL
 *   3. data_init/data_loop: copy the .data image byte by byte
 *   4. bss_init/bss_loop: zero .bss byte by byte
 *   5. start_main: main(0)
 *   6. die: main does not return, but stop here should it
 */
    .globl reset_entry
    .type reset_entry, %function
    .thumb_func
reset_entry:
    cpsid if
    bl board_setup
data_init:
    ldr r0, =_data_org
    ldr r1, =_data_start
    ldr r2, =_data_end
data_loop:
    cmp r1, r2
    bhs bss_init
    ldrb r3, [r0], #1
    strb r3, [r1], #1
    b data_loop
bss_init:
    ldr r1, =_bss_start
    ldr r2, =_bss_end
    movs r3, #0
bss_loop:
    cmp r1, r2
    bhs start_main
    strb r3, [r1], #1
    b bss_loop
start_main:
    movs r0, #0
    bl main
die:
    b die
    .ltorg
    .size reset_entry, . - reset_entry

/* With faults masked, an exception that is taken at all stops here. */
    .macro stub name
    .globl \name
    .type \name, %function
    .thumb_func
\name:
    b.n \name
    .size \name, . - \name
    .endm

    stub intr_entry
    stub hardfault_entry
    stub svc_entry
    stub pendsv_entry
