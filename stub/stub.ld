/* The loader stub as one block of code, entry first. It is linked at 0 but
 * runs wherever the host tool writes it: the build links it a second time
 * elsewhere and checks that the two images are the same. */

ENTRY(loader_stub)

SECTIONS
{
    .text STUB_BASE :
    {
        KEEP(*(.text.entry))
        *(.text .text.[!p]*)
        *(.rodata .rodata.*)
    }

    /* The deflate decoder last, behind a mark word, so that the host can
     * leave it off the image when it sends nothing packed. */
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

/* STUB_LIMIT: 2560 bytes for the transfer stub, 3072 with the flash commands, each
 * with its decoder, which the host sends only when it packs. */
ASSERT(SIZEOF(.text) + SIZEOF(.packing) <= STUB_LIMIT, "the loader stub must stay small: it is sent at every start, and has to fit beside any payload")
