/*
 * Entry code at the head of the protected-mode image.
 *
 * The image is linked at 0 and runs wherever a loader put it. Every address
 * is formed at run time: in 32-bit code as an offset from the load address L
 * held in EBP ("sym - boot32_entry" assembles PC-relative, so the link holds
 * no absolute address), in 64-bit code relative to RIP. The only absolute
 * links are the slots of boot_got, fixed up once after the self-copy.
 *
 * Fixed image offsets (placed and asserted by pm.ld):
 *   0x000 boot32_entry     0x200 boot64_entry     0x210 pe_image_entry
 *   0x260 efi_stub_enter   0x2a0 boot64_body      0x390 efi_handover_entry
 *   0x3b4 payload (payload.S)
 * The EFI entries are the EFI stub's (efi-stub/), in sections of their own.
 *
 * boot32_entry expects: 32-bit protected mode, paging off, CS flat 32-bit
 *   code; ESI = boot-parameters page; unless loadflags bit 6 (keep segments)
 *   is set, the loader's GDT has a flat data segment at selector 0x18 (the
 *   entry then disables interrupts itself); with bit 6 set DS/ES/SS are flat
 *   and interrupts are off. Leaves: 64-bit mode at boot64_entry of the loaded
 *   image, CS = 0x10 of entry_gdt, identity map of 0-4 GiB built in the
 *   copy's page-table area, ESI unchanged, stack in the loaded image.
 * boot64_entry / boot64_body expect: 64-bit mode, an identity map covering
 *   the image, the target region and the page; RSI = boot-parameters page.
 *   Leave: running in the copy at boot64_after_copy with RBX = copy base B,
 *   RBP = target T, RSI = page, RSP = top of the copy's stack, flags clear
 *   (interrupts off, direction forward), DS/ES/SS/FS/GS null.
 * Both entries halt, silently, without writing anything, when the page's
 *   e820 map shows that [T, T + init_size) is not all usable RAM, or when
 *   the page, the initrd, the command line or a setup_data record lies
 *   inside it (target_memory.S): the memory they would build or copy into is
 *   not there, or holds what the kernel still needs. boot32_entry also halts
 *   when T would be 4 GiB or more, which its 32 bits cannot hold.
 * boot64_after_copy leaves: a jump to the kernel's entry with RSI = page,
 *   RAX = entry address, interrupts off, direction flag clear.
 */
#include OVRIN_PAYLOAD_SIZES
#include "boot_params_asm.h"

	.set	MIN_TARGET,		0x1000000
	.set	FLAT_DATA_SELECTOR,	0x18
	.set	CODE64_SELECTOR,	0x10
	.set	TSS_SELECTOR,		0x20
	.set	CR4_PAE,		0x20
	.set	MSR_EFER,		0xc0000080
	.set	EFER_LME,		8	/* bit number */
	.set	CR0_PG_PE,		0x80000001
	.set	PT_AREA_SIZE,		0x6000
	.set	PTE_TABLE,		0x7	/* present, writable, user */
	.set	PTE_LARGE,		0x183	/* present, writable, 2 MiB, global */

	.section .head.text, "ax"
	.code32
	.globl	boot32_entry
	.type	boot32_entry, @function
boot32_entry:
	cld
	testb	$LOADFLAGS_KEEP_SEGMENTS, PAGE_LOADFLAGS(%esi)
	jnz	1f
	cli
	movl	$FLAT_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
1:
	/* The call's return address lands in boot_params.scratch. */
	leal	PAGE_SCRATCH_END(%esi), %esp
	call	boot32_load_probe
	.globl	boot32_load_probe			/* image offset 0x21, asserted */
boot32_load_probe:
	popl	%ebp
	subl	$(boot32_load_probe - boot32_entry), %ebp	/* EBP = L */

	leal	(boot_stack_top - boot32_entry)(%ebp), %esp
	call	verify_long_mode_cpu
	testl	%eax, %eax
	jnz	.Lhalt32

	/* T = L rounded up to kernel_alignment, at least 16 MiB; B = T + copy offset. */
	movl	PAGE_KERNEL_ALIGN(%esi), %eax
	decl	%eax
	movl	%ebp, %ebx
	addl	%eax, %ebx
	jc	.Lhalt32				/* T would be 4 GiB or more */
	notl	%eax
	andl	%eax, %ebx
	cmpl	$MIN_TARGET, %ebx
	jae	3f
	movl	$MIN_TARGET, %ebx
3:
	addl	$COPY_OFFSET, %ebx			/* EBX = B */

	/* [T, T + init_size) = [T, B + _image_mem_end): it must exist. */
	movl	$(_image_mem_end - boot32_entry), %edx
	addl	%ebx, %edx
	jc	.Lhalt32				/* past 4 GiB */
	leal	-COPY_OFFSET(%ebx), %eax
	call	target_memory_check32
	testl	%eax, %eax
	jnz	.Lhalt32

	/* Nothing the loader handed over may lie there. */
	movl	$(_image_mem_end - boot32_entry), %edx
	addl	%ebx, %edx
	leal	-COPY_OFFSET(%ebx), %eax
	call	work_area_check32
	testl	%eax, %eax
	jnz	.Lhalt32

	/* entry_gdt's first descriptor doubles as the table's own pointer. */
	leal	(entry_gdt - boot32_entry)(%ebp), %eax
	movl	%eax, (entry_gdt - boot32_entry + 2)(%ebp)
	lgdt	(entry_gdt - boot32_entry)(%ebp)

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* Identity map of 0-4 GiB in 2 MiB pages, in the copy's page-table area. */
	leal	(boot_page_tables - boot32_entry)(%ebx), %edi
	movl	%edi, %edx
	xorl	%eax, %eax
	movl	$(PT_AREA_SIZE / 4), %ecx
	rep	stosl
	leal	(0x1000 + PTE_TABLE)(%edx), %eax
	movl	%eax, 0(%edx)				/* level 4, entry 0 */
	leal	(0x2000 + PTE_TABLE)(%edx), %eax
	leal	0x1000(%edx), %edi
	movl	$4, %ecx
4:	movl	%eax, (%edi)				/* level 3, entries 0-3 */
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	4b
	movl	$PTE_LARGE, %eax
	leal	0x2000(%edx), %edi
	movl	$2048, %ecx
5:	movl	%eax, (%edi)				/* level 2, entries 0-2047 */
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	5b
	movl	%edx, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$TSS_SELECTOR, %eax
	ltr	%ax

	pushl	$CODE64_SELECTOR
	leal	(boot64_entry - boot32_entry)(%ebp), %eax
	pushl	%eax
	movl	$CR0_PG_PE, %eax
	movl	%eax, %cr0
	lret

	/* The processor cannot run the kernel, or the memory it needs is not
	 * there or not free: stop without a word. */
.Lhalt32:
	hlt
	jmp	.Lhalt32
	.size	boot32_entry, . - boot32_entry

	.code64
	.org	0x200
	.globl	boot64_entry
	.type	boot64_entry, @function
boot64_entry:
	jmp	boot64_body
	.size	boot64_entry, . - boot64_entry

/* pe_image_entry (0x210) and efi_stub_enter (0x260) come from the EFI stub. */

	.section .head.body, "ax"
	.globl	boot64_body
	.type	boot64_body, @function
boot64_body:
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* T and B in 64-bit arithmetic; A - 1 is taken as a 32-bit value. */
	leaq	boot32_entry(%rip), %r8			/* R8 = L */
	movl	PAGE_KERNEL_ALIGN(%rsi), %eax
	decl	%eax
	leaq	(%r8,%rax), %rbp
	notq	%rax
	andq	%rax, %rbp
	movl	$MIN_TARGET, %eax
	cmpq	%rax, %rbp
	jae	1f
	movq	%rax, %rbp				/* RBP = T */
1:
	leaq	COPY_OFFSET(%rbp), %rbx			/* RBX = B */

	/* The copy will fill [T, B + _image_mem_end): that memory must exist. */
	movq	%rbp, %rax
	leaq	_image_mem_end(%rip), %rdx
	subq	%r8, %rdx
	addq	%rbx, %rdx
	leaq	2f(%rip), %r11
	jmp	target_memory_check64
2:	testl	%eax, %eax
	jnz	.Lhalt_body

	/* Nor may anything the loader handed over lie there. */
	leaq	boot_page_tables(%rip), %rcx
	subq	%r8, %rcx
	addq	%rbx, %rcx				/* where boot32_entry's tables are */
	movq	%rbp, %rax
	leaq	4f(%rip), %r11
	jmp	work_area_check_in_force64
4:	testl	%eax, %eax
	jnz	.Lhalt_body

	/* Image offsets in 64-bit code: the address in this image minus L. */
	leaq	boot_stack_top(%rip), %rax
	subq	%r8, %rax
	addq	%rbx, %rax
	movq	%rax, %rsp
	pushq	$0
	popfq
	pushq	%rsi

	/* Copy the image downwards: B lies above L, so overlap is harmless. */
	leaq	_copy_end(%rip), %rcx
	subq	%r8, %rcx
	shrq	$3, %rcx
	leaq	-8(%r8,%rcx,8), %rsi
	leaq	-8(%rbx,%rcx,8), %rdi
	std
	rep	movsq
	cld

	popq	%rsi
	leaq	boot64_after_copy(%rip), %rax
	subq	%r8, %rax
	addq	%rbx, %rax
	jmp	*%rax

	/* The memory the copy needs is not there or not free: stop without a
	 * word. */
.Lhalt_body:
	cli
	hlt
	jmp	.Lhalt_body
	.size	boot64_body, . - boot64_body

/* efi_handover_entry (0x390) comes from the EFI stub. */

/*
 * The first code after the payload, entered only from boot64_body, running in
 * the copy with RBX = B, RBP = T, RSI = page, RSP = top of the copy's stack.
 */
	.section .text.after_copy, "ax"
	.globl	boot64_after_copy
	.type	boot64_after_copy, @function
boot64_after_copy:
	/* Heap, stack and variables start out zero. */
	leaq	_copy_end(%rip), %rdi
	leaq	_zero_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep	stosq

	/* Make the table's image offsets absolute for the copy. */
	leaq	boot_got(%rip), %rdx
	leaq	boot_got_end(%rip), %rcx
1:	cmpq	%rcx, %rdx
	jae	2f
	addq	%rbx, (%rdx)
	addq	$8, %rdx
	jmp	1b
2:
	pushq	%rsi
	movl	$RUN_SIZE, %eax
	pushq	%rax					/* seventh argument */
	movq	%rsi, %rdi
	leaq	boot_heap(%rip), %rsi
	leaq	payload_start(%rip), %rdx
	movl	$PAYLOAD_LENGTH, %ecx
	movq	%rbp, %r8
	movl	$OUTPUT_LEN, %r9d
	call	decompress_kernel
	addq	$8, %rsp
	popq	%rsi
	jmp	*%rax
.Lhalt64:
	hlt
	jmp	.Lhalt64
	.size	boot64_after_copy, . - boot64_after_copy

/*
 * Global offset table: each slot holds the image offset of one variable and
 * becomes its absolute address in the copy. The first three are unused, and
 * no code reads the table: code reaches its data relative to RIP.
 */
	.section .boot_got, "aw"
	.balign	8
	.quad	0, 0, 0
	.quad	serial_console_port
	.quad	cpu_feature_words
	.quad	cpu_vendor
	.quad	boot_params_ptr
	.quad	boot_heap_end
	.quad	boot_heap_start

/*
 * entry_gdt: its first 6 bytes are the lgdt operand (limit, base filled in
 * at run time by boot32_entry).
 */
	.section .data.entry_gdt, "aw"
	.balign	16
	.globl	entry_gdt
entry_gdt:
	.word	entry_gdt_end - entry_gdt - 1
	.long	0
	.word	0
	.quad	0					/* 0x08 unused */
	.quad	0x00af9a000000ffff			/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff			/* 0x18 flat data */
	.quad	0x0080890000000000			/* 0x20 task state */
	.quad	0					/* 0x28 its upper half */
entry_gdt_end:

	.section .note.GNU-stack, "", @progbits
