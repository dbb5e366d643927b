/* Flash image of the monitor: vector table at 0, code from 0x100, RAM data
 * and stack in the on-chip SRAM. */

MEMORY
{
    /* The image needs only what its sections take; 128 KiB is the smallest
     * flash of the family's parts that this board can carry. */
    ROM (rx)  : ORIGIN = 0x00000000, LENGTH = 128K
    RAM (rwx) : ORIGIN = 0x1FFF0000, LENGTH = 128K
}

ENTRY(reset_entry)

SECTIONS
{
    .romvector :
    {
        KEEP(*(.romvector))
    } > ROM

    .text :
    {
        *(.text .text.*)
    } > ROM

    .rodata :
    {
        *(.rodata .rodata.*)
    } > ROM

    .data :
    {
        *(.data .data.*)
    } > RAM AT > ROM

    .bss (NOLOAD) :
    {
        *(.bss .bss.* COMMON)
    } > RAM

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .comment .note*)
    }
}

/* Layout symbols, read by the reset sequence and the vector table. */
_romvector_start = ADDR(.romvector);
_romvector_end   = ADDR(.romvector) + SIZEOF(.romvector);
_text_start      = ADDR(.text);
_etext           = ADDR(.text) + SIZEOF(.text);
_rodata_start    = ADDR(.rodata);
_erodata         = ADDR(.rodata) + SIZEOF(.rodata);
_data_org        = LOADADDR(.data);
_data_start      = ADDR(.data);
_data_end        = ADDR(.data) + SIZEOF(.data);
_edata           = _data_end;
_bss_start       = ADDR(.bss);
_bss_end         = ADDR(.bss) + SIZEOF(.bss);
_ebss            = _bss_end;
_end             = _bss_end;
_main_stack      = ORIGIN(RAM) + LENGTH(RAM);

ASSERT(_romvector_start == 0, "the vector table must lie at address 0")
ASSERT(_romvector_end - _romvector_start == 0x100, "the vector table must be 64 words")
ASSERT(_text_start == 0x100, "code must start right after the vector table, at 0x100")
ASSERT(_data_start == ORIGIN(RAM), "initialised data must start at the bottom of RAM")

/* The budget: the whole flash image, vector table to the end of the .data
 * load image, in 2 KiB; and no variables of the monitor's own, so that RAM
 * stays free for the user and nothing has to be copied or cleared. */
ASSERT(_data_org + SIZEOF(.data) - _romvector_start <= 2048, "the flash image must fit in 2 KiB")
ASSERT(SIZEOF(.data) == 0, "the monitor keeps no initialised data: .data must be empty")
ASSERT(SIZEOF(.bss) == 0, "the monitor keeps no zero-initialised data: .bss must be empty")
