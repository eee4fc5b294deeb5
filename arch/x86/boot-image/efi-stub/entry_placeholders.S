/*
 * Placeholders for the EFI entries until the EFI stub replaces this file.
 *
 * pe_image_entry (image offset 0x210): called by the firmware in 64-bit mode
 *   (RCX = image handle, RDX = system table); returns EFI_UNSUPPORTED.
 * efi_stub_enter (0x260) and efi_handover_entry (0x390): halt for ever.
 */
	.set	EFI_UNSUPPORTED, 0x8000000000000003

	.code64
	.section .head.efi_entry, "ax"
	.globl	pe_image_entry
	.type	pe_image_entry, @function
pe_image_entry:
	movabsq	$EFI_UNSUPPORTED, %rax
	ret
	.size	pe_image_entry, . - pe_image_entry

	.org	0x50				/* image offset 0x260 */
	.globl	efi_stub_enter
	.type	efi_stub_enter, @function
efi_stub_enter:
	hlt
	jmp	efi_stub_enter
	.size	efi_stub_enter, . - efi_stub_enter

	.section .head.efi_handover, "ax"
	.globl	efi_handover_entry
	.type	efi_handover_entry, @function
efi_handover_entry:
	hlt
	jmp	efi_handover_entry
	.size	efi_handover_entry, . - efi_handover_entry

	.section .note.GNU-stack, "", @progbits
