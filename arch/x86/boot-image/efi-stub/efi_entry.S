/*
 * The EFI stub's three entries and its call context record.
 *
 * pe_image_entry (image offset 0x210), called by UEFI firmware at the PE
 *   entry point, expects: 64-bit mode under the firmware's boot services:
 *   its page tables (an identity map), descriptor tables, code selector and
 *   stack (Microsoft x64 convention: RSP = 8 mod 16, the return address on
 *   top), interrupts as the firmware keeps them, direction flag clear;
 *   RCX = image handle, RDX = system table.
 * efi_handover_entry (0x390), called by a 64-bit loader at
 *   handover_offset + 0x200, expects the same with RDI = image handle,
 *   RSI = system table, RDX = the loader's boot-parameters page (its
 *   code32_start naming where the loader put this image).
 * efi_stub_enter (0x260) is entered only by the jump from
 *   efi_handover_entry, with RSI = page and efi_entry_context pointing at
 *   the record.
 *
 * All three leave, when the C++ side succeeds: a jump to code32_start +
 * 0x2a0 (boot64_body of the image that the page's code32_start names, which
 * efi_main may have moved), RSI = page, 64-bit mode, interrupts off and
 * efi_main's descriptor table loaded. When it fails (a result of 0): a HLT
 * loop, after the failing routine's own messages. Neither returns to its
 * caller or switches stacks; the stack pointer is only rounded down to 16
 * for the calls. RBX, RDI and the other registers are not kept for the
 * caller, which is never returned to.
 *
 * Calls (System V, RSP a multiple of 16 at the call):
 *   boot_params* efi_build_boot_params(efi_call_context*)   (PE path only)
 *   boot_params* efi_main(efi_call_context*, boot_params*)
 *
 * Both entries open with "leaq efi_call_context(%rip), %rax": the image
 * checker finds the record of a finished file through that instruction.
 *
 * The record lies in .boot_link_table, the image's second table of
 * absolute links beside the global offset table: its call_thunk field holds
 * the link-time address (image offset) of efi_call_thunk, which the entry
 * code turns into the run-time address once per boot, before the first
 * firmware call (pe_image_entry relocates it and then skips
 * efi_stub_enter's own relocation).
 */
#include "boot_params_asm.h"
#include "efi-stub/efi_context_layout.h"

	.set	BOOT64_BODY,		0x2a0	/* image offset (pm.ld asserts it) */
	.set	FIRMWARE_IS64,		1

	.code64
	.section .head.efi_entry, "ax"
	.globl	pe_image_entry
	.type	pe_image_entry, @function
pe_image_entry:
	leaq	efi_call_context(%rip), %rax
	movq	%rcx, EFI_CTX_IMAGE_HANDLE(%rax)
	movq	%rdx, EFI_CTX_SYSTEM_TABLE(%rax)
	movq	%rax, efi_entry_context(%rip)
	leaq	boot32_entry(%rip), %rbx		/* RBX = run-time address of image offset 0 */
	addq	%rbx, EFI_CTX_CALL_THUNK(%rax)		/* from here on firmware calls work */
	cld
	andq	$-16, %rsp
	movq	%rax, %rdi
	call	efi_build_boot_params
	testq	%rax, %rax
	jz	.Lhalt
	movl	%ebx, PAGE_CODE32_START(%rax)		/* where the firmware put this image, bits 0-31 */
	movq	%rax, %rsi
	jmp	.Lcall_main				/* the thunk is relocated already */
	.size	pe_image_entry, . - pe_image_entry

	.org	0x260 - 0x210				/* image offset 0x260 */
	.globl	efi_stub_enter
	.type	efi_stub_enter, @function
efi_stub_enter:
	leaq	boot32_entry(%rip), %rax
	movq	efi_entry_context(%rip), %rdi
	addq	%rax, EFI_CTX_CALL_THUNK(%rdi)
.Lcall_main:						/* RSI = page */
	movq	efi_entry_context(%rip), %rdi
	cld
	andq	$-16, %rsp
	call	efi_main
	testq	%rax, %rax
	jz	.Lhalt
	movl	PAGE_CODE32_START(%rax), %ecx		/* a 32-bit field: the target lies below 4 GiB */
	addq	$BOOT64_BODY, %rcx
	movq	%rax, %rsi
	jmp	*%rcx
.Lhalt:
	hlt
	jmp	.Lhalt
	.size	efi_stub_enter, . - efi_stub_enter

	.section .head.efi_handover, "ax"
	.globl	efi_handover_entry
	.type	efi_handover_entry, @function
efi_handover_entry:
	leaq	efi_call_context(%rip), %rax
	movq	%rdi, EFI_CTX_IMAGE_HANDLE(%rax)
	movq	%rsi, EFI_CTX_SYSTEM_TABLE(%rax)
	movq	%rax, efi_entry_context(%rip)
	movq	%rdx, %rsi				/* the loader's page, used as it is */
	jmp	efi_stub_enter
	.size	efi_handover_entry, . - efi_handover_entry

/*
 * efi_entry_context and the record directly after it, all zero in the image
 * but for call_thunk (a link-time address, the builder checks it) and
 * firmware_is64.
 */
	.section .boot_link_table, "aw"
	.balign	8
	.globl	efi_entry_context
	.type	efi_entry_context, @object
efi_entry_context:
	.quad	0
	.size	efi_entry_context, 8

	.globl	efi_call_context
	.type	efi_call_context, @object
efi_call_context:
	.fill	EFI_CTX_CALL_THUNK / 8, 8, 0		/* image_handle .. con_out */
	.quad	efi_call_thunk				/* call_thunk */
	.quad	FIRMWARE_IS64				/* firmware_is64 */
	.if	EFI_CTX_FIRMWARE_IS64 - EFI_CTX_CALL_THUNK - 8
	.error	"firmware_is64 must follow call_thunk"
	.endif
	.if	. - efi_call_context - EFI_CTX_SIZE
	.error	"efi_call_context does not match efi_context_layout.h"
	.endif
	.size	efi_call_context, EFI_CTX_SIZE

	.section .note.GNU-stack, "", @progbits
