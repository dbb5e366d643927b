/* The loader stub as one block of code: the bootstrap's way in first, the
 * monitor's right behind it. It is linked at 0 but runs wherever the host
 * tool writes it: the build links it a second time elsewhere and checks
 * that the two images are the same. */

ENTRY(loader_stub)

SECTIONS
{
    .text STUB_BASE :
    {
        KEEP(*(.text.boot))
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    }

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .comment .note*)
    }
}

/* The work area follows the image, which follows the check word. */
STUB_WORK_OFFSET = SIZEOF(.text) + 4;

ASSERT(from_bootstrap == STUB_BASE, "the bootstrap runs the image from its start")
ASSERT(loader_stub == STUB_BASE + 12, "the monitor's g calls the stub right behind the bootstrap's way in")
/* STUB_LIMIT: it is sent at every start, at the monitor's rate. */
ASSERT(SIZEOF(.text) <= STUB_LIMIT, "the loader stub must stay small: it is sent at every start")
