/*
 * Host stand-in for hw/cr0_asm.h: CR0 is the 64-bit variable host_fake_cr0
 * (defined by the test), so the thunk runs in a user process. No control
 * register instruction is assembled.
 */
#pragma once

	.set	HOST_CR0_TS, 0x8

	.macro	CR0_READ reg
	movq	host_fake_cr0(%rip), \reg
	.endm

	.macro	CR0_WRITE reg
	movq	\reg, host_fake_cr0(%rip)
	.endm

	.macro	CR0_CLEAR_TS
	andq	$~HOST_CR0_TS, host_fake_cr0(%rip)
	.endm
