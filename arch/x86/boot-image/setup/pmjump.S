/*
 * pm_jump(entry: EAX, params: EDX) -- regparm(3), 32-bit call; never returns.
 *
 * Expects: 16-bit real mode; CS = DS = ES = SS = the setup segment;
 *          interrupts and NMI disabled; A20 on; the null IDT and setup_gdt
 *          loaded (code selector 0x10, data 0x18, TSS 0x20); ESP's upper
 *          half 0.
 * Leaves (at entry): 32-bit protected mode, paging off; CS = 0x10;
 *          DS = ES = FS = GS = SS = 0x18; EAX = entry; ESI = params (the
 *          boot-parameters page's linear address); ESP = the setup stack
 *          pointer as a linear address; EBX, ECX, EDX, EBP, EDI 0; task
 *          register 0x20; no LDT.
 */
	.code16
	.text
	.globl	pm_jump
	.type	pm_jump, @function
pm_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx		/* the setup segment's linear base */
	addl	%ebx, pm_jump_offset	/* the far jump's target: linear */
	jmp	1f			/* fetch the patched jump afresh */
1:
	movw	$0x18, %cx		/* data selector */
	movw	$0x20, %di		/* task-state selector */

	movl	%cr0, %edx
	orb	$0x01, %dl		/* protection enable; nothing else */
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl $0x10, $pm32_landing */
pm_jump_offset:
	.long	pm32_landing
	.word	0x10
	.size	pm_jump, . - pm_jump

	.code32
	.type	pm32_landing, @function
pm32_landing:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp		/* the stack pointer as a linear address */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.size	pm32_landing, . - pm32_landing

	.section .note.GNU-stack, "", @progbits
