/*
 * Both wrappers load RBX, RBP and R8 with known values, push the end and the
 * page, and jump to the routine with their way back in R11; on return they
 * compare what the routine must keep.
 */
	.macro	SEED_KEPT_REGISTERS
	pushq	%rbx
	pushq	%rbp
	movabsq	$0x1111222233334444, %rbx
	movabsq	$0x5555666677778888, %rbp
	movabsq	$0x9999aaaabbbbcccc, %r8
	.endm

	.macro	RETURN_IF_KEPT
1:	popq	%rcx
	popq	%r9
	cmpq	%rcx, %rsi
	jne	2f
	cmpq	%r9, %rdx
	jne	2f
	movabsq	$0x1111222233334444, %rcx
	cmpq	%rcx, %rbx
	jne	2f
	movabsq	$0x5555666677778888, %rcx
	cmpq	%rcx, %rbp
	jne	2f
	movabsq	$0x9999aaaabbbbcccc, %rcx
	cmpq	%rcx, %r8
	jne	2f
	popq	%rbp
	popq	%rbx
	ret
2:	movl	$0xbad, %eax
	popq	%rbp
	popq	%rbx
	ret
	.endm

/*
 * uint32_t target_memory_check64_call(const boot_params* page, uint64_t start,
 *                                     uint64_t end)
 * System V call into target_memory_check64, which wants RSI = page,
 * RAX = start, RDX = end and its way back in R11 (no stack). Returns its
 * EAX, or 0xbad when it did not keep RBX, RDX, RSI, RBP or R8.
 */
	.text
	.code64
	.globl	target_memory_check64_call
	.type	target_memory_check64_call, @function
target_memory_check64_call:
	SEED_KEPT_REGISTERS
	movq	%rdx, %r9			/* end, to compare after */
	movq	%rdi, %rcx			/* page, to compare after */
	pushq	%r9
	pushq	%rcx
	movq	%rsi, %rax
	movq	%rdi, %rsi
	leaq	1f(%rip), %r11
	jmp	target_memory_check64
	RETURN_IF_KEPT
	.size	target_memory_check64_call, . - target_memory_check64_call

/*
 * uint32_t work_area_check64_call(const boot_params* page, uint64_t start,
 *                                 uint64_t end, uint64_t records_limit)
 * System V call into work_area_check64: RSI = page, RAX = start, RDX = end,
 * RCX = the records' limit, its way back in R11. Returns its EAX, or 0xbad
 * when it did not keep RBX, RDX, RSI, RBP or R8.
 */
	.globl	work_area_check64_call
	.type	work_area_check64_call, @function
work_area_check64_call:
	SEED_KEPT_REGISTERS
	pushq	%rdx
	pushq	%rdi
	movq	%rsi, %rax
	movq	%rdi, %rsi
	leaq	1f(%rip), %r11
	jmp	work_area_check64
	RETURN_IF_KEPT
	.size	work_area_check64_call, . - work_area_check64_call

	.section .note.GNU-stack, "", @progbits
