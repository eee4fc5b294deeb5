/* The test loader: one loaded block from 8 MiB. It stays below 9 MiB so that
 * with A20 closed (bit 20 of every address forced to 0) its code, data and
 * stack are still reached at their own addresses. */
ENTRY(_start)

SECTIONS
{
    . = 0x800000;
    __loader_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    }
    . = ALIGN(4096);
    __loader_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.init_array*) }
}

ASSERT(__loader_end <= 0x900000, "the test loader must end below 9 MiB")
