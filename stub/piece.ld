/* A piece of the loader stub as one block of code, entry first. Linked at
 * 0 and elsewhere, as the stub, to show that it runs from any address. */

ENTRY(stub_piece)

SECTIONS
{
    .text STUB_BASE :
    {
        KEEP(*(.text.entry))
        *(.text .text.[!p]*)
        *(.rodata .rodata.*)
    }

    /* The deflate decoder last, behind a mark word, so that the host can
     * leave it off the piece when it sends nothing packed. */
    .packing ALIGN(4) :
    {
        LONG(0x4B434150)
        *(.text.packing)
    }

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .comment .note*)
    }
}

ASSERT(stub_piece == STUB_BASE, "the stub calls a piece at its start")
ASSERT(SIZEOF(.text) + SIZEOF(.packing) <= STUB_LIMIT, "a piece must fit beside any payload")
