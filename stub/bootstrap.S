@ The loader's first stage: as small as it gets, because the tool writes it
@ word by word with the monitor's modify walk (about 8 ms a word at
@ 38,400 bit/s), and position-independent.
@
@ Called by the monitor's g with r0 = the bytes to take: a four-byte check
@ and the stub's image, which lie in that order right behind it. The bytes
@ come last first: each one goes to the place r0 has counted down to, so one
@ two-byte store serves as pointer, counter and end test. The check is the
@ reflected CRC-32 register over the bytes in the order they come, from the
@ polynomial as its first value (any value but zero makes leading zeros
@ count), not inverted at the end: the check's own bytes come last and leave
@ the register at zero, so one test checks both.
@
@ On a good check it jumps to the image with r1 = the check's place and
@ r4-r6 and lr still on the stack: the image's first instructions put them
@ back and work out its work area. On a check that fails, or a pause of
@ about 15 million status polls before a byte (a fraction of a second),
@ it returns to the monitor, which prints its prompt, so the tool can try
@ again.
@
@ Channel 4's status register is at +5 (RDRF bit 2, errors bits 3-5; bits
@ 0-1 are the transmitter's; writing REC, bit 7, clears the errors), its
@ receive data register at +8 (the chip family's peripheral manual,
@ multi-function serial interface, UART mode). A byte that came with an
@ error keeps the receiver from taking the next until the error is
@ cleared, so the errors are cleared after every byte: a garbled byte then
@ costs only the check, instead of the rest of the image arriving as
@ overruns while the bootstrap counts stale reads down and hands the
@ monitor what is left of the image as commands.

    .syntax unified
    .thumb
    .section .text.entry, "ax"
    .global bootstrap
    .thumb_func
bootstrap:
    push    {r4-r6, lr}
    ldr     r3, channel
    ldr     r6, polynomial
    adr     r1, check
    mov     r2, r6
next:
    lsrs    r5, r6, #8              @ the pause allowed before each byte
wait:
    subs    r5, #1
    beq     leave
    ldrb    r4, [r3, #5]
    lsrs    r4, r4, #2              @ a byte, good or bad (a bad one fails the check)
    beq     wait
    ldrh    r4, [r3, #8]            @ reading releases the receiver
    eors    r2, r4
    movs    r5, #0x80               @ REC: a byte's error would hold up the next
    strb    r5, [r3, #5]
bit:                                @ eight turns, r5's bit shifted out
    lsrs    r2, r2, #1
    it      cs
    eorcs   r2, r6
    lsrs    r5, r5, #1
    bne     bit
    subs    r0, #1
    strb    r4, [r1, r0]
    bne     next
    cbz     r2, image
leave:
    pop     {r4-r6, pc}
    .balign 4
channel:
    .word   0x40038400
polynomial:
    .word   0xEDB88320
@ What the bootstrap takes lies right behind it; neither is written with it.
check:
    .set    image, check + 4
