/*
 * Does the memory the entry is about to use exist?
 *
 * Both entries build or copy into [T, T + init_size) before anything can
 * print: the 32-bit entry its page tables at the top of that region, the
 * 64-bit body its copy of the image. On a machine whose memory ends below
 * T + init_size those writes go nowhere and the boot resets. The boot-
 * parameters page's e820 map says what RAM there is: the range must be
 * covered by usable RAM (type 1), one entry or several that meet or overlap,
 * in any order. A page without a map (e820_entries 0) says nothing, and the
 * range counts as covered. At most 128 entries are read.
 *
 * The algorithm: a cursor starts at the range's start; any usable entry that
 * contains the cursor moves it to the entry's end, and the scan starts over;
 * the range is covered once the cursor reaches its end, and not covered when
 * a whole scan moves nothing (at most 128 scans of 128 entries).
 *
 * target_memory_check32 (32-bit protected mode, paging off, flat DS, a stack):
 *   expects ESI = page, EAX = start, EDX = end (exclusive, below 4 GiB);
 *   leaves EAX = 0 when covered, 1 when not; ECX, EDX and the flags
 *   clobbered; EBX, ESI, EDI, EBP kept. Called with call/ret.
 * target_memory_check64 (64-bit mode, the range and the page mapped; no
 *   stack needed): expects RSI = page, RAX = start, RDX = end (exclusive),
 *   R11 = where to go back to (jumped to, not returned to); leaves EAX = 0
 *   when covered, 1 when not; RCX, RDI, R9, R10 and the flags clobbered;
 *   RBX, RDX, RSI, RBP, R8 and the others kept.
 * Position independent: no absolute addresses.
 */
#include "boot_params_asm.h"

	.text
	.code32
	.globl	target_memory_check32
	.type	target_memory_check32, @function
target_memory_check32:
	pushl	%ebx
	pushl	%edi
	pushl	%ebp
	movzbl	PAGE_E820_ENTRIES(%esi), %ebp
	cmpl	$E820_PAGE_ENTRIES, %ebp
	jbe	1f
	movl	$E820_PAGE_ENTRIES, %ebp
1:	testl	%ebp, %ebp
	jz	.Lcovered32
.Lscan32:					/* EAX = cursor */
	cmpl	%edx, %eax
	jae	.Lcovered32
	leal	PAGE_E820_MAP(%esi), %edi
	movl	%ebp, %ecx
.Lentry32:
	cmpl	$E820_TYPE_RAM, E820_ENTRY_TYPE_AT(%edi)
	jne	.Lnext32
	cmpl	$0, E820_ENTRY_ADDR_AT + 4(%edi)	/* starts at or above 4 GiB */
	jne	.Lnext32
	cmpl	%eax, E820_ENTRY_ADDR_AT(%edi)	/* starts above the cursor */
	ja	.Lnext32
	movl	E820_ENTRY_ADDR_AT(%edi), %ebx
	addl	E820_ENTRY_SIZE_AT(%edi), %ebx	/* end, low half */
	jc	.Lcovered32			/* reaches 4 GiB: past any end */
	cmpl	$0, E820_ENTRY_SIZE_AT + 4(%edi)
	jne	.Lcovered32
	cmpl	%eax, %ebx
	jbe	.Lnext32			/* ends at or below the cursor */
	movl	%ebx, %eax
	jmp	.Lscan32
.Lnext32:
	addl	$E820_ENTRY_BYTES, %edi
	decl	%ecx
	jnz	.Lentry32
	movl	$1, %eax
	jmp	.Ldone32
.Lcovered32:
	xorl	%eax, %eax
.Ldone32:
	popl	%ebp
	popl	%edi
	popl	%ebx
	ret
	.size	target_memory_check32, . - target_memory_check32

	.code64
	.globl	target_memory_check64
	.type	target_memory_check64, @function
target_memory_check64:
	movzbl	PAGE_E820_ENTRIES(%rsi), %r9d
	cmpl	$E820_PAGE_ENTRIES, %r9d
	jbe	1f
	movl	$E820_PAGE_ENTRIES, %r9d
1:	testl	%r9d, %r9d
	jz	.Lcovered64
.Lscan64:					/* RAX = cursor */
	cmpq	%rdx, %rax
	jae	.Lcovered64
	leaq	PAGE_E820_MAP(%rsi), %rdi
	movl	%r9d, %ecx
.Lentry64:
	cmpl	$E820_TYPE_RAM, E820_ENTRY_TYPE_AT(%rdi)
	jne	.Lnext64
	movq	E820_ENTRY_ADDR_AT(%rdi), %r10
	cmpq	%rax, %r10			/* starts above the cursor */
	ja	.Lnext64
	addq	E820_ENTRY_SIZE_AT(%rdi), %r10
	jc	.Lcovered64			/* runs to the top of the address space */
	cmpq	%rax, %r10
	jbe	.Lnext64			/* ends at or below the cursor */
	movq	%r10, %rax
	jmp	.Lscan64
.Lnext64:
	addq	$E820_ENTRY_BYTES, %rdi
	decl	%ecx
	jnz	.Lentry64
	movl	$1, %eax
	jmp	*%r11
.Lcovered64:
	xorl	%eax, %eax
	jmp	*%r11
	.size	target_memory_check64, . - target_memory_check64

	.section .note.GNU-stack, "", @progbits
