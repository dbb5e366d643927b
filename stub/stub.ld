/* The loader stub as one block of code, entry first. It is linked at 0 but
 * runs wherever the host tool writes it: the build links it a second time
 * elsewhere and checks that the two images are the same. */

ENTRY(loader_stub)

SECTIONS
{
    .text STUB_BASE :
    {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
    }

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .comment .note*)
    }
}

/* STUB_LIMIT: 1280 bytes for the transfer stub, 1792 with the flash commands. */
ASSERT(SIZEOF(.text) <= STUB_LIMIT, "the loader stub must stay small: it is sent at every start, and has to fit beside any payload")
