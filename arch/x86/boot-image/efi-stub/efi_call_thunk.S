/*
 * efi_call_thunk(function, a1, a2, a3, a4, a5, a6): calls a firmware
 * service, which follows the Microsoft x64 convention, from the stub's
 * System V code, and returns the service's RAX unchanged.
 *
 * Expects: 64-bit mode at privilege 0 (it reads and writes CR0), the
 *   firmware's page tables live; called by the System V convention:
 *   RDI = function, RSI, RDX, RCX, R8, R9 = a1-a5, a6 at 8(%rsp) above the
 *   return address. Any stack alignment: the frame is rounded down to 16.
 * During the call: CR0.TS clear (the firmware may use x87/SSE), RSP a
 *   multiple of 16 at the call instruction with the 32-byte shadow area at
 *   0(%rsp), a5 at 0x20(%rsp), a6 at 0x28(%rsp); RCX = a1, RDX = a2,
 *   R8 = a3, R9 = a4. Interrupts, segments and page tables untouched.
 * Leaves: RAX = the service's result; XMM0-XMM5 and CR0 as on entry (so
 *   TS is set again if it was set); RSP as on entry. RBX, RBP, R12-R15
 *   (and RDI, RSI) are not saved here: the Microsoft callee preserves them.
 *   RCX, RDX, R8-R11 and the flags are clobbered.
 *
 * Frame, from its 16-aligned base F (0x70 bytes):
 *   F+0x00 caller's RSP, F+0x08 CR0, F+0x10..F+0x6f XMM0-XMM5.
 * Below it the 0x30-byte call area; F = RSP + 0x30 during the call.
 */
#include <hw/cr0_asm.h>

	.set	FRAME_SIZE,	0x70
	.set	FRAME_RSP,	0x00
	.set	FRAME_CR0,	0x08
	.set	FRAME_XMM,	0x10
	.set	CALL_AREA,	0x30		/* shadow area 0x00-0x1f, a5, a6 */
	.set	CALL_A5,	0x20
	.set	CALL_A6,	0x28

	.text
	.balign	16
	.globl	efi_call_thunk
	.type	efi_call_thunk, @function
efi_call_thunk:
	movq	%rsp, %rax			/* caller's RSP: return address, a6 above it */
	subq	$FRAME_SIZE, %rsp
	andq	$-16, %rsp
	movq	%rax, FRAME_RSP(%rsp)

	CR0_READ %r10
	movq	%r10, FRAME_CR0(%rsp)
	CR0_CLEAR_TS

	movaps	%xmm0, FRAME_XMM + 0x00(%rsp)
	movaps	%xmm1, FRAME_XMM + 0x10(%rsp)
	movaps	%xmm2, FRAME_XMM + 0x20(%rsp)
	movaps	%xmm3, FRAME_XMM + 0x30(%rsp)
	movaps	%xmm4, FRAME_XMM + 0x40(%rsp)
	movaps	%xmm5, FRAME_XMM + 0x50(%rsp)

	movq	8(%rax), %r10			/* a6 */
	subq	$CALL_AREA, %rsp
	movq	%r9, CALL_A5(%rsp)
	movq	%r10, CALL_A6(%rsp)
	movq	%r8, %r9			/* a4 */
	movq	%rcx, %r8			/* a3 */
	movq	%rsi, %rcx			/* a1; a2 stays in RDX */
	call	*%rdi
	addq	$CALL_AREA, %rsp

	movaps	FRAME_XMM + 0x00(%rsp), %xmm0
	movaps	FRAME_XMM + 0x10(%rsp), %xmm1
	movaps	FRAME_XMM + 0x20(%rsp), %xmm2
	movaps	FRAME_XMM + 0x30(%rsp), %xmm3
	movaps	FRAME_XMM + 0x40(%rsp), %xmm4
	movaps	FRAME_XMM + 0x50(%rsp), %xmm5
	movq	FRAME_CR0(%rsp), %r10
	CR0_WRITE %r10
	movq	FRAME_RSP(%rsp), %rsp
	ret
	.size	efi_call_thunk, . - efi_call_thunk

	.section .note.GNU-stack, "", @progbits
