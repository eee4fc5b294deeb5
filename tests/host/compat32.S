/*
 * Compatibility mode for host tests (compat32.h).
 *
 * compat32_call (64-bit, called from C++ with the System V convention):
 *   expects compat32_regs filled and the routine's address in EDI; the
 *   executable linked without PIE (everything here below 4 GiB). Switches
 *   to the 32-bit user code segment with a far return, loads the registers,
 *   calls the routine, stores the registers it left, and comes back to
 *   64-bit mode with a far jump. Keeps the System V callee-saved registers
 *   and the data segment registers.
 * host_cpuid32, host_rdmsr32, host_wrmsr32 (32-bit, called from the routine
 *   in place of the instruction, hw/cpu_asm.h): pass the instruction's
 *   inputs to compat32_hook (C++) through a far call to 64-bit mode and
 *   return its outputs in the instruction's output registers; every other
 *   register and the flags are kept.
 */
#define USER32_CS 0x23
#define USER_DS   0x2b
#define USER64_CS 0x33

#define OP_CPUID 1
#define OP_RDMSR 2
#define OP_WRMSR 3

	.data
	.balign	8
saved_rsp:	.quad	0
saved_ds:	.word	0
saved_es:	.word	0
	.globl	compat32_regs, compat32_hook_op, compat32_hook_args
compat32_regs:		.space	32	/* eax ebx ecx edx esi edi ebp eflags */
compat32_target:	.long	0
compat32_hook_op:	.long	0
compat32_hook_args:	.space	16	/* eax ebx ecx edx */

	.bss
	.balign	16
	.space	65536
compat32_stack_top:

	.text
	.code64
	.globl	compat32_call
	.type	compat32_call, @function
compat32_call:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%edi, compat32_target(%rip)
	movw	%ds, saved_ds(%rip)
	movw	%es, saved_es(%rip)
	movq	%rsp, saved_rsp(%rip)
	leaq	compat32_stack_top(%rip), %rsp
	pushq	$USER32_CS
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq

	.code32
1:	movl	$USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	compat32_regs + 4, %ebx
	movl	compat32_regs + 8, %ecx
	movl	compat32_regs + 12, %edx
	movl	compat32_regs + 16, %esi
	movl	compat32_regs + 20, %edi
	movl	compat32_regs + 24, %ebp
	pushl	compat32_regs + 28
	popfl
	movl	compat32_regs + 0, %eax
	call	*compat32_target
	pushfl
	popl	compat32_regs + 28
	movl	%eax, compat32_regs + 0
	movl	%ebx, compat32_regs + 4
	movl	%ecx, compat32_regs + 8
	movl	%edx, compat32_regs + 12
	movl	%esi, compat32_regs + 16
	movl	%edi, compat32_regs + 20
	movl	%ebp, compat32_regs + 24
	cld
	ljmp	$USER64_CS, $2f

	.code64
2:	movq	saved_rsp(%rip), %rsp
	movw	saved_ds(%rip), %ds
	movw	saved_es(%rip), %es
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	compat32_call, . - compat32_call

/* Entered by a far call from compatibility mode: a 32-bit return frame on
 * a stack below 4 GiB. Calls compat32_hook on that stack, aligned. */
hook64:
	movl	%esp, %esp			/* the upper half is undefined after the switch */
	pushq	%rbp
	movq	%rsp, %rbp
	andq	$-16, %rsp
	cld
	call	compat32_hook
	movq	%rbp, %rsp
	popq	%rbp
	lretl

	.code32
	.globl	host_cpuid32, host_rdmsr32, host_wrmsr32, compat32_probe
host_cpuid32:
	pushfl
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	movl	%eax, compat32_hook_args + 0
	movl	%ecx, compat32_hook_args + 8
	movl	$OP_CPUID, compat32_hook_op
	lcall	$USER64_CS, $hook64
	movl	compat32_hook_args + 0, %eax
	movl	compat32_hook_args + 4, %ebx
	movl	compat32_hook_args + 8, %ecx
	movl	compat32_hook_args + 12, %edx
	popl	%ebp
	popl	%edi
	popl	%esi
	popfl
	ret

host_rdmsr32:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	movl	%ecx, compat32_hook_args + 8
	movl	$OP_RDMSR, compat32_hook_op
	lcall	$USER64_CS, $hook64
	movl	compat32_hook_args + 0, %eax
	movl	compat32_hook_args + 12, %edx
	popl	%ebp
	popl	%edi
	popl	%esi
	popl	%ecx
	popl	%ebx
	popfl
	ret

host_wrmsr32:
	pushfl
	pushal
	movl	%eax, compat32_hook_args + 0
	movl	%ecx, compat32_hook_args + 8
	movl	%edx, compat32_hook_args + 12
	movl	$OP_WRMSR, compat32_hook_op
	lcall	$USER64_CS, $hook64
	popal
	popfl
	ret

/* The smallest routine: what compat32_available runs. */
compat32_probe:
	movl	$0x32, %eax
	ret

	.section .note.GNU-stack, "", @progbits
