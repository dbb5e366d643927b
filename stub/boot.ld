/* The bootstrap: one block of position-independent code, entry first. */
ENTRY(bootstrap)

SECTIONS
{
    .text 0 : { KEEP(*(.text.entry)) }
    /DISCARD/ : { *(.ARM.attributes* .comment .note*) }
}

ASSERT(SIZEOF(.text) <= 60, "the bootstrap is written with modify walks: every word costs")
