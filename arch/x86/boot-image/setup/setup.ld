/*
 * The real-mode setup program, linked at 0 of the setup segment: offsets in
 * the segment equal offsets in the image file.
 *
 *   0x000  first sector (refusal stub, room for the PE header, header start)
 *   0x1f1  boot-protocol header, then the jump target setup_entry at 0x268
 *          with everything the missing-signature path needs (< 0x400)
 *          code, read-only data, initialised data
 *          setup_signature: the last 4 bytes of the file's setup bytes
 *          zero-initialised data (the boot-parameters page among it)
 *   _setup_end: the heap starts here; heap_end_ptr in the file holds it
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
	. = 0;
	.header : { KEEP(*(.header)) }
	setup_image = ADDR(.header);

	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	/* Sections the linker makes for dynamic linking: must stay empty. */
	.got : { *(.got) *(.got.plt) *(.igot.plt) }
	.iplt : { *(.iplt) }
	.rel.dyn : { *(.rel.*) }
	/*
	 * The signature has its fixed place: with it the setup part is 31
	 * sectors after the boot sector, so the protected-mode part starts at
	 * file offset 0x4000. Code or data reaching past it fail the link.
	 */
	ASSERT(. <= 0x3df8, "setup code and data reach past the setup signature's place (0x3df8)")
	. = 0x3df8;
	.signature : { KEEP(*(.signature)) }
	_setup_data_end = .;

	. = ALIGN(16);
	.bss (NOLOAD) : {
		_setup_bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
	}
	_setup_end = .;

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.init_array .fini_array .ctors .dtors)
	}

	.debug_info 0 : { *(.debug_info .debug_info.*) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line .debug_line.*) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_str 0 : { *(.debug_str) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_frame 0 : { *(.debug_frame) }
}

ASSERT(SIZEOF(.got) == 0, "the setup program must not use a global offset table")
ASSERT(SIZEOF(.iplt) == 0, "the setup program must not use a procedure linkage table")
ASSERT(SIZEOF(.rel.dyn) == 0, "the setup program must not need run-time relocations")

/* Promises to loaders and to the image builder. */
ASSERT(bootsect_start == 0, "the first sector must start the program")
ASSERT(hdr == 0x1f1, "hdr must be at 0x1f1")
ASSERT(setup_entry == 0x268, "setup_entry must be at 0x268 (jump eb 66 at 0x200)")
ASSERT(setup_first_sectors_end <= 0x400,
       "the missing-signature path must lie in the first setup sector")
ASSERT(setup_signature + 4 == _setup_data_end,
       "setup_signature must be the last 4 bytes of the initialised data")
ASSERT(ADDR(.signature) == setup_signature, "nothing may precede the signature in its section")
ASSERT(SIZEOF(.signature) == 4, "the signature section holds the signature only")
ASSERT(_setup_bss_start >= _setup_data_end, "zero-initialised data overlaps the file bytes")
ASSERT(kernel_version_string >= 0x200, "kernel_version_string must lie after the first sector")
ASSERT(setup_signature == 0x3df8, "setup_signature must be at 0x3df8")
/* _setup_end + SETUP_STACK_SIZE <= 0x8000 is checked by stack_budget.py. */
ASSERT(_setup_end <= 0xffff, "heap_end_ptr must hold the program's end")
