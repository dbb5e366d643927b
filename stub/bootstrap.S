@ The loader's first stage: small, because the tool writes it word by word
@ with the monitor's modify walk (about 8 ms a word at 38,400 bit/s), and
@ position-independent. Called by the monitor's g with r0 = the length of
@ the stub's image plus four; takes the image and a four-byte check from
@ the line into the place right behind itself and runs the stub with
@ r0 = the work area after the check. On a check that fails, or a pause of
@ about 15 million status polls (a fraction of a second), it returns to
@ the monitor, which prints its prompt, so the tool can try again.
@
@ The check is the reflected CRC-32 register (from all ones, not inverted
@ at the end) of the image: run on over its own value, little-endian, the
@ register comes out at zero, so one test checks both.
@ Channel 4's status register is at +5 (RDRF bit 2, errors bits 3-5; bits
@ 0-1 are the transmitter's), its receive data register at +8.

    .syntax unified
    .thumb
    .section .text.entry, "ax"
    .global bootstrap
    .thumb_func
bootstrap:
    push    {r4-r6, lr}
    ldr     r3, =0x40038400
    adr     r1, image
    adds    r4, r1, r0              @ the end of the check
    movs    r2, #0
    mvns    r2, r2
    ldr     r6, =0xEDB88320
next:
    lsrs    r5, r6, #8              @ the pause allowed before each byte
wait:
    subs    r5, #1
    beq     leave
    ldrb    r0, [r3, #5]
    lsrs    r0, r0, #2              @ a byte, good or bad (a bad one fails the check)
    beq     wait
    ldrh    r0, [r3, #8]            @ reading releases the receiver
    strb    r0, [r1], #1
    eors    r2, r0
    movs    r5, #8
bit:
    lsrs    r2, r2, #1
    it      cs
    eorcs   r2, r6
    subs    r5, #1
    bne     bit
    cmp     r1, r4
    bne     next
    cbnz    r2, leave
    mov     r0, r4
    pop.w   {r4-r6, lr}
    b       image
leave:
    pop     {r4-r6, pc}
    .ltorg
    .balign 4
image:
