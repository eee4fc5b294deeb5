/*
 * CR0 for assembly: the firmware call thunk saves CR0, clears its
 * task-switched flag for the firmware and writes it back. Assembly includes
 * <hw/cr0_asm.h>; the host build of the thunk finds tests/host/hw/cr0_asm.h
 * first, which works on a variable instead.
 *
 *   CR0_READ  reg   reg = CR0
 *   CR0_WRITE reg   CR0 = reg
 *   CR0_CLEAR_TS    clear CR0.TS (bit 3)
 */
#pragma once

#ifndef OVRIN_PM
#error "hw/cr0_asm.h touches the real CR0: only the protected-mode part includes it (host builds use tests/host/hw)"
#endif

	.macro	CR0_READ reg
	movq	%cr0, \reg
	.endm

	.macro	CR0_WRITE reg
	movq	\reg, %cr0
	.endm

	.macro	CR0_CLEAR_TS
	clts
	.endm
