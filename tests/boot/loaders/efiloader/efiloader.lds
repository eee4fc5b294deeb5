/*
 * The EFI test loader as a PE32+ image (ld -m i386pep): code, then all data
 * (read-only, initialised and zero-initialised, one section), then the base
 * relocations the PE linker makes for 64-bit pointers. The firmware loads it
 * anywhere and applies them.
 */
SECTIONS
{
	. = SIZEOF_HEADERS;
	.text ALIGN(__section_alignment__) : {
		*(.text .text.*)
	}
	.data ALIGN(__section_alignment__) : {
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.bss .bss.*)
		*(COMMON)
	}
	.reloc ALIGN(__section_alignment__) : {
		*(.reloc)
	}
	/DISCARD/ : {
		*(.comment) *(.note*) *(.eh_frame*) *(.idata*)
	}
}
