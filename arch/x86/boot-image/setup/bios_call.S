/*
 * bios_interrupt(int_no: AL, in: DX, out: ECX) -- regparm(3), 32-bit call.
 *
 * Expects: 16-bit real mode; CS = DS = ES = SS = the setup segment; both
 *          records lie in that segment (offsets); ESP's upper half 0.
 * Loads every general register, GS, FS, ES, DS and EFLAGS from *in (so the
 * record's flags, IF clear for one from bios_regs_init, are in force during
 * the service), issues INT int_no, and, when out is not 0, stores the
 * registers as the BIOS left them into *out in the same order.
 * Leaves:  the caller's general registers, FS, GS and EFLAGS as they were;
 *          DS = ES = CS; direction flag clear.
 * Not reentrant: it rewrites its own INT instruction's operand byte.
 */
#include "setup_layout.h"

	.code16
	.text
	.globl	bios_interrupt
	.type	bios_interrupt, @function
bios_interrupt:
	cmpb	%al, int_operand
	je	1f
	movb	%al, int_operand
	jmp	1f			/* fetch the changed instruction afresh */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* The input record onto the stack, then into the registers. */
	subw	$BIOS_REGS_SIZE, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$(BIOS_REGS_SIZE / 4), %cx
	rep; movsl
	popal				/* the record's esp slot is skipped */
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			/* int $imm8 */
int_operand:
	.byte	0

	/* The registers as the BIOS left them, in record order. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* The caller's ECX (the output pointer) in its saved pop-all image. */
	movl	BIOS_REGS_SIZE + 24(%esp), %edi
	andw	%di, %di
	jz	2f
	movw	%sp, %si
	movw	$(BIOS_REGS_SIZE / 4), %cx
	rep; movsl
2:	addw	$BIOS_REGS_SIZE, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	bios_interrupt, . - bios_interrupt

	.section .note.GNU-stack, "", @progbits
