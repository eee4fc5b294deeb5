/*
 * The protected-mode part: one loadable run of bytes linked at 0, entry code
 * first, then the payload, the decompressor, its read-only data, its global
 * offset table, entry_gdt, the EFI stub's link table and the rest of the
 * data; after the file's bytes the zero-initialised area (heap, stack,
 * variables) and the page tables, which exist only in memory.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(boot32_entry)

PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0;
	/* Each fixed entry in its own input section, at its offset; a section
	 * that grows into the next one's place fails the link. */
	.head.text : {
		KEEP(*(.head.text))		/* boot32_entry, boot64_entry */
		. = 0x210;
		KEEP(*(.head.efi_entry))	/* pe_image_entry, efi_stub_enter */
		. = 0x2a0;
		KEEP(*(.head.body))		/* boot64_body */
		. = 0x390;
		KEEP(*(.head.efi_handover))	/* efi_handover_entry */
	} :image
	ASSERT(boot32_entry == 0x000, "boot32_entry must be at image offset 0x000")
	ASSERT(boot32_load_probe == 0x021, "boot_params.scratch must read as the load address + 0x21")
	ASSERT(boot64_entry == 0x200, "boot64_entry must be at image offset 0x200")
	ASSERT(pe_image_entry == 0x210, "pe_image_entry must be at image offset 0x210")
	ASSERT(efi_stub_enter == 0x260, "efi_stub_enter must be at image offset 0x260")
	ASSERT(boot64_body == 0x2a0, "boot64_body must be at image offset 0x2a0")
	ASSERT(efi_handover_entry == 0x390, "efi_handover_entry must be at image offset 0x390")
	ASSERT(. <= 0x3b4, "the entry code runs into the payload")

	. = 0x3b4;
	.payload : { KEEP(*(.payload)) } :image
	ASSERT(payload_start == 0x3b4, "payload_start must be at image offset 0x3b4")

	. = ALIGN(16);
	.text : {
		KEEP(*(.text.after_copy))
		*(.text .text.*)
	} :image
	ASSERT(boot64_after_copy == ADDR(.text), "boot64_after_copy must follow the payload")
	ASSERT(boot64_after_copy >= payload_end, "boot64_after_copy overlaps the payload")

	.rodata : { *(.rodata .rodata.*) } :image

	/* The only place that may hold absolute links. */
	. = ALIGN(8);
	.boot_got : {
		boot_got = .;
		KEEP(*(.boot_got))
		boot_got_end = .;
	} :image
	ASSERT(boot_got_end - boot_got == 9 * 8, "boot_got must have 9 slots")
	.got : { *(.got) *(.igot) } :image
	.got.plt : { *(.got.plt) *(.igot.plt) } :image
	ASSERT(SIZEOF(.got) == 0 && SIZEOF(.got.plt) == 0,
	       "linker-made GOT entries: code must address data relative to RIP")

	.entry_gdt : { KEEP(*(.data.entry_gdt)) } :image

	/* The second place that may hold absolute links: slots whose link-time
	 * value (an image offset) the EFI entry code turns into a run-time
	 * address. It holds efi_entry_context and the record right after it;
	 * the builder checks every slot against its relocation. */
	. = ALIGN(8);
	.boot_link_table : {
		boot_link_table = .;
		KEEP(*(.boot_link_table))
		boot_link_table_end = .;
	} :image
	ASSERT(efi_entry_context == boot_link_table, "efi_entry_context must open the link table")
	ASSERT(efi_call_context == efi_entry_context + 8, "efi_call_context must follow efi_entry_context")
	ASSERT(boot_link_table_end - boot_link_table == 8 + 13 * 8,
	       "the link table holds efi_entry_context and the 13-field record")

	.data : { *(.data .data.*) } :image

	. = ALIGN(16);
	_copy_end = .;

	.boot_heap (NOLOAD) : {
		boot_heap = .;
		. += 0x10000;
	} :image
	ASSERT(boot_heap == _copy_end, "the heap must follow the copied bytes")
	.boot_stack (NOLOAD) : {
		boot_stack = .;
		. += 0x4000;
		boot_stack_top = .;
	} :image
	.bss (NOLOAD) : {
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		_zero_end = .;
	} :image

	. = ALIGN(4096);
	.boot_page_tables (NOLOAD) : {
		boot_page_tables = .;
		. += 0x6000;
		_image_mem_end = .;
	} :image

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.*)
		*(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}
