/*
 * thunk_harness_run(thunk_call* c): calls efi_call_thunk(c->function,
 * c->args[0..5]) with RBX, RBP, R12-R15 and XMM0-XMM5 loaded from c, the
 * stack c->misalign bytes off the System V alignment, and a6 on the stack;
 * then stores RAX, those registers and RSP before and after into c.
 * A host (System V) function: it saves and restores what the caller keeps.
 */
#include "thunk_call.h"

	.text
	.globl	thunk_harness_run
	.type	thunk_harness_run, @function
thunk_harness_run:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rdi				/* RSP is a multiple of 16 again */
	subq	$16, %rsp			/* 0(%rsp) a6 */
	subq	TC_MISALIGN(%rdi), %rsp
	movq	%rdi, harness_call(%rip)	/* found again even if the thunk lost RSP */
	movq	TC_ARGS + 40(%rdi), %rax
	movq	%rax, 0(%rsp)
	movq	%rsp, TC_RSP_BEFORE(%rdi)

	movdqu	TC_XMM + 0x00(%rdi), %xmm0
	movdqu	TC_XMM + 0x10(%rdi), %xmm1
	movdqu	TC_XMM + 0x20(%rdi), %xmm2
	movdqu	TC_XMM + 0x30(%rdi), %xmm3
	movdqu	TC_XMM + 0x40(%rdi), %xmm4
	movdqu	TC_XMM + 0x50(%rdi), %xmm5
	movq	TC_KEEP + 0x00(%rdi), %rbx
	movq	TC_KEEP + 0x08(%rdi), %rbp
	movq	TC_KEEP + 0x10(%rdi), %r12
	movq	TC_KEEP + 0x18(%rdi), %r13
	movq	TC_KEEP + 0x20(%rdi), %r14
	movq	TC_KEEP + 0x28(%rdi), %r15
	movq	TC_ARGS + 0x00(%rdi), %rsi
	movq	TC_ARGS + 0x08(%rdi), %rdx
	movq	TC_ARGS + 0x10(%rdi), %rcx
	movq	TC_ARGS + 0x18(%rdi), %r8
	movq	TC_ARGS + 0x20(%rdi), %r9
	movq	TC_FUNCTION(%rdi), %rdi
	call	efi_call_thunk

	movq	%rsp, %r11
	movq	harness_call(%rip), %rdi
	movq	%rax, TC_RESULT(%rdi)
	movq	%r11, TC_RSP_AFTER(%rdi)
	movq	%rbx, TC_KEEP_AFTER + 0x00(%rdi)
	movq	%rbp, TC_KEEP_AFTER + 0x08(%rdi)
	movq	%r12, TC_KEEP_AFTER + 0x10(%rdi)
	movq	%r13, TC_KEEP_AFTER + 0x18(%rdi)
	movq	%r14, TC_KEEP_AFTER + 0x20(%rdi)
	movq	%r15, TC_KEEP_AFTER + 0x28(%rdi)
	movdqu	%xmm0, TC_XMM_AFTER + 0x00(%rdi)
	movdqu	%xmm1, TC_XMM_AFTER + 0x10(%rdi)
	movdqu	%xmm2, TC_XMM_AFTER + 0x20(%rdi)
	movdqu	%xmm3, TC_XMM_AFTER + 0x30(%rdi)
	movdqu	%xmm4, TC_XMM_AFTER + 0x40(%rdi)
	movdqu	%xmm5, TC_XMM_AFTER + 0x50(%rdi)

	movq	TC_RSP_BEFORE(%rdi), %rsp
	addq	$16, %rsp
	addq	TC_MISALIGN(%rdi), %rsp
	popq	%rdi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	thunk_harness_run, . - thunk_harness_run

	.bss
	.balign	8
harness_call:
	.quad	0

	.section .note.GNU-stack, "", @progbits
