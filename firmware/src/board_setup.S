/*
 * board_setup: hardware watchdog off, master clock from the PLL on the main
 * crystal. Runs before RAM is prepared, so it keeps to registers: no stack,
 * no memory of its own. One straight run: disable_wdt falls into setup_pll.
 */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ WDG,                0x40011000    /* hardware watchdog */
    .equ WDG_CTL,            0x008         /* offsets from WDG */
    .equ WDG_LCK,            0xC00
    .equ WDG_UNLOCK_KEY,     0x1ACCE551    /* its complement unlocks WDG_CTL too */
    .equ WDG_CTL_OFF,        0x00          /* no interrupt, no reset */

    .equ CRG,                0x40010000    /* clock and reset generator */
    .equ SCM_CTL,            0x000         /* offsets from CRG */
    .equ SCM_STR,            0x004
    .equ BSC_PSR,            0x010
    .equ APBC0_PSR,          0x014
    .equ APBC1_PSR,          0x018
    .equ APBC2_PSR,          0x01C
    .equ SWC_PSR,            0x020
    .equ TTC_PSR,            0x028
    .equ CSW_TMR,            0x030
    .equ PSW_TMR,            0x034
    .equ PLL_CTL1,           0x038
    .equ PLL_CTL2,           0x03C

    .equ BSC_PSR_DIV1,       0x00          /* base clock = master clock */
    .equ APBC0_PSR_DIV2,     0x01
    .equ APBC_PSR_ON_DIV2,   0x81          /* APB1, APB2: clock on, /2 */
    .equ SWC_PSR_DIV8,       0x83
    .equ TTC_PSR_DIV1,       0x00
    .equ CSW_TMR_WAITS,      0x5C          /* main osc wait 0xC, sub osc wait 0x5 */
    .equ PSW_TMR_WAIT,       0x00
    .equ PLL_CTL1_K1_M2,     0x01          /* input /1, VCO output /2 */
    .equ PLL_CTL2_N36,       0x23          /* PLL = 36 x main oscillator */

    .equ SCM_CTL_MOSC,       0x02          /* main oscillator on */
    .equ SCM_CTL_MOSC_PLL,   0x12          /* ... and PLL on */
    .equ SCM_CTL_RUN_PLL,    0x52          /* ... and master clock from the PLL */
    .equ SCM_STR_MORDY,      0x02
    .equ SCM_STR_PLRDY,      0x10

    .text
    .globl board_setup
    .type board_setup, %function
    .thumb_func
board_setup:
    /* r2 holds 0 throughout: several registers are written with it. */
disable_wdt:
    movs r2, #0
    ldr r0, =WDG
    ldr r1, =WDG_UNLOCK_KEY
    str r1, [r0, #WDG_LCK]
    mvns r1, r1
    str r1, [r0, #WDG_LCK]
    str r2, [r0, #WDG_CTL]              /* WDG_CTL_OFF */
setup_pll:
    ldr r0, =CRG
    str r2, [r0, #BSC_PSR]              /* BSC_PSR_DIV1 */
    movs r1, #APBC0_PSR_DIV2
    str r1, [r0, #APBC0_PSR]
    movs r1, #APBC_PSR_ON_DIV2
    str r1, [r0, #APBC1_PSR]
    str r1, [r0, #APBC2_PSR]
    movs r1, #SWC_PSR_DIV8
    str r1, [r0, #SWC_PSR]
    str r2, [r0, #TTC_PSR]              /* TTC_PSR_DIV1 */
    movs r1, #CSW_TMR_WAITS
    str r1, [r0, #CSW_TMR]

    movs r1, #SCM_CTL_MOSC
    str r1, [r0, #SCM_CTL]
wait_main_osc:
    ldr r1, [r0, #SCM_STR]
    tst r1, #SCM_STR_MORDY
    beq wait_main_osc

    str r2, [r0, #PSW_TMR]              /* PSW_TMR_WAIT */
    movs r1, #PLL_CTL1_K1_M2
    str r1, [r0, #PLL_CTL1]
    movs r1, #PLL_CTL2_N36
    str r1, [r0, #PLL_CTL2]

    movs r1, #SCM_CTL_MOSC_PLL
    str r1, [r0, #SCM_CTL]
wait_pll:
    ldr r1, [r0, #SCM_STR]
    tst r1, #SCM_STR_PLRDY
    beq wait_pll

    /* No wait for the switch to show in SCM_STR. */
    movs r1, #SCM_CTL_RUN_PLL
    str r1, [r0, #SCM_CTL]
    bx lr
    .ltorg
    .size board_setup, . - board_setup
