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
 *
 * Does anything the loader handed over lie in the memory the entry is about
 * to use? A loader may have put the initrd, the command line, the page itself
 * or a setup_data record inside [T, T + init_size) (on a small machine the
 * initrd goes to the top of RAM); the copy, the page tables and the kernel
 * would then be written over them. Each is tested: the page (4 KiB), the
 * initrd (ramdisk_image and ramdisk_size with their ext_ high halves; size 0
 * is none), the command line (cmd_line_ptr with ext_cmd_line_ptr; 0 is none)
 * up to and including its NUL, and the setup_data records with their 16-byte
 * headers. The chain is walked as the decompressor's randomiser walks it: at
 * most SETUP_DATA_WALK_RECORDS (256, boot_params_asm.h) records, ending
 * before a record whose header or data would run past the end of the
 * addresses it may lie at. A command line that starts below T is read up to
 * its NUL, but never at or beyond T.
 *
 * work_area_check32 (32-bit protected mode, paging off, flat DS and ES, a
 *   stack): expects ESI = page, EAX = T, EDX = end (exclusive, T < end,
 *   below 4 GiB); records are followed below 4 GiB. Leaves EAX = 0 when
 *   nothing lies inside, 1 when something does; ECX, EDX, the direction flag
 *   (cleared) and the flags clobbered; EBX, ESI, EDI, EBP kept. Called with
 *   call/ret.
 * work_area_check64 (64-bit mode, the page and all it points to mapped, as
 *   far as the records' limit; no stack needed): expects RSI = page,
 *   RAX = T, RDX = end (exclusive, T < end), RCX = the end of the addresses
 *   a setup_data record may lie at, R11 = where to go back to (jumped to);
 *   leaves EAX = 0 when nothing lies inside, 1 when something does; RCX,
 *   RDI, R9, R10, the direction flag (cleared) and the flags clobbered; RBX,
 *   RDX, RSI, RBP, R8 and the others kept.
 *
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

	.code32
	.globl	work_area_check32
	.type	work_area_check32, @function
work_area_check32:
	pushl	%ebx
	pushl	%edi
	pushl	%ebp
	movl	%eax, %ebp			/* EBP = T, EDX = end */
	cld

	movl	%esi, %eax			/* the page */
	xorl	%ebx, %ebx
	movl	$PAGE_BYTES, %ecx
	xorl	%edi, %edi
	call	.Lmeets32
	jc	.Linside32

	movl	PAGE_RAMDISK_IMAGE(%esi), %eax	/* the initrd */
	movl	PAGE_EXT_RAMDISK_IMAGE(%esi), %ebx
	movl	PAGE_RAMDISK_SIZE(%esi), %ecx
	movl	PAGE_EXT_RAMDISK_SIZE(%esi), %edi
	call	.Lmeets32
	jc	.Linside32

	movl	PAGE_CMD_LINE_PTR(%esi), %eax	/* the command line */
	cmpl	$0, PAGE_EXT_CMD_LINE_PTR(%esi)
	jne	.Lcmdline_done32		/* at or above 4 GiB */
	testl	%eax, %eax
	jz	.Lcmdline_done32
	cmpl	%edx, %eax
	jae	.Lcmdline_done32
	cmpl	%ebp, %eax
	jae	.Linside32			/* starts inside */
	movl	%eax, %edi			/* below T: its NUL must come first */
	movl	%ebp, %ecx
	subl	%eax, %ecx
	xorl	%eax, %eax
	repne	scasb
	jne	.Linside32
.Lcmdline_done32:

	movl	PAGE_SETUP_DATA(%esi), %eax	/* the setup_data chain */
	movl	PAGE_SETUP_DATA + 4(%esi), %ebx
	pushl	$SETUP_DATA_WALK_RECORDS
.Lrecord32:					/* EBX:EAX = the record's address */
	movl	%eax, %ecx
	orl	%ebx, %ecx
	jz	.Lwalked32
	subl	$1, (%esp)
	jc	.Lwalked32
	testl	%ebx, %ebx
	jnz	.Lwalked32			/* not below 4 GiB */
	cmpl	$-SETUP_DATA_HEADER_BYTES, %eax
	ja	.Lwalked32			/* its header would pass 4 GiB */
	movl	$-SETUP_DATA_HEADER_BYTES, %edi
	subl	%eax, %edi
	movl	SETUP_DATA_LEN_AT(%eax), %ecx
	cmpl	%edi, %ecx
	ja	.Lwalked32			/* its data would pass 4 GiB */
	addl	$SETUP_DATA_HEADER_BYTES, %ecx
	xorl	%edi, %edi
	call	.Lmeets32
	jc	.Lrecord_inside32
	movl	SETUP_DATA_NEXT_AT + 4(%eax), %ebx
	movl	SETUP_DATA_NEXT_AT(%eax), %eax
	jmp	.Lrecord32
.Lrecord_inside32:
	addl	$4, %esp
	jmp	.Linside32
.Lwalked32:
	addl	$4, %esp
	xorl	%eax, %eax
	jmp	.Ldone_area32
.Linside32:
	movl	$1, %eax
.Ldone_area32:
	popl	%ebp
	popl	%edi
	popl	%ebx
	ret

/*
 * Does [EBX:EAX, EBX:EAX + EDI:ECX) meet [EBP, EDX)? CF set when it does.
 * EAX, EBX, EDX, EBP kept; ECX clobbered. The area lies below 4 GiB, so a
 * range from 4 GiB up never meets it, and one from below its end that runs
 * to 4 GiB or past always does.
 */
.Lmeets32:
	testl	%ebx, %ebx
	jnz	.Lapart32
	cmpl	%edx, %eax
	jae	.Lapart32			/* starts at or above the end */
	testl	%edi, %edi
	jnz	.Lmeet32
	testl	%ecx, %ecx
	jz	.Lapart32			/* empty */
	addl	%eax, %ecx
	jc	.Lmeet32
	cmpl	%ecx, %ebp			/* CF: T below the range's end */
	ret
.Lmeet32:
	stc
	ret
.Lapart32:
	clc
	ret
	.size	work_area_check32, . - work_area_check32

/* Does [start, start + len) meet [R9, RDX)? Jumps to .Linside64 when it
 * does; len is clobbered. */
.macro	MEETS64 start, len
	testq	\len, \len
	jz	1f
	cmpq	%rdx, \start
	jae	1f
	addq	\start, \len
	jc	.Linside64
	cmpq	\len, %r9
	jb	.Linside64
1:
.endm

/*
 * work_area_check_in_force64: work_area_check64 with the records' limit of
 * the page tables in force: 4 GiB when CR3 holds boot32_entry's own tables,
 * whose address RCX gives (they map 0-4 GiB), else the lower canonical half
 * (4- or 5-level paging, by CR4). The rest as work_area_check64.
 */
	.set	CR4_LA57_BIT,		12
	.set	OWN_MAP_END,		0x100000000
	.set	CANONICAL_LOW_HALF_4LEVEL,	0x800000000000
	.set	CANONICAL_LOW_HALF_5LEVEL,	0x100000000000000

	.code64
	.globl	work_area_check_in_force64
	.type	work_area_check_in_force64, @function
work_area_check_in_force64:
	movq	%cr3, %rdi
	andq	$-4096, %rdi
	cmpq	%rcx, %rdi
	movabsq	$OWN_MAP_END, %rcx
	je	work_area_check64
	movq	%cr4, %rdi
	btl	$CR4_LA57_BIT, %edi
	movabsq	$CANONICAL_LOW_HALF_4LEVEL, %rcx
	jnc	work_area_check64
	movabsq	$CANONICAL_LOW_HALF_5LEVEL, %rcx
	jmp	work_area_check64
	.size	work_area_check_in_force64, . - work_area_check_in_force64

	.globl	work_area_check64
	.type	work_area_check64, @function
work_area_check64:
	movq	%rax, %r9			/* R9 = T, RDX = end */
	movq	%rcx, %r10			/* R10 = the records' limit */
	cld

	movq	%rsi, %rax			/* the page */
	movl	$PAGE_BYTES, %ecx
	MEETS64	%rax, %rcx

	movl	PAGE_EXT_RAMDISK_IMAGE(%rsi), %eax	/* the initrd */
	shlq	$32, %rax
	movl	PAGE_RAMDISK_IMAGE(%rsi), %ecx
	orq	%rcx, %rax
	movl	PAGE_EXT_RAMDISK_SIZE(%rsi), %ecx
	shlq	$32, %rcx
	movl	PAGE_RAMDISK_SIZE(%rsi), %edi
	orq	%rdi, %rcx
	MEETS64	%rax, %rcx

	movl	PAGE_EXT_CMD_LINE_PTR(%rsi), %eax	/* the command line */
	shlq	$32, %rax
	movl	PAGE_CMD_LINE_PTR(%rsi), %ecx
	orq	%rcx, %rax
	jz	.Lcmdline_done64
	cmpq	%rdx, %rax
	jae	.Lcmdline_done64
	cmpq	%r9, %rax
	jae	.Linside64			/* starts inside */
	movq	%rax, %rdi			/* below T: its NUL must come first */
	movq	%r9, %rcx
	subq	%rax, %rcx
	xorl	%eax, %eax
	repne	scasb
	jne	.Linside64
.Lcmdline_done64:

	movq	PAGE_SETUP_DATA(%rsi), %rax	/* the setup_data chain */
	movl	$SETUP_DATA_WALK_RECORDS, %ecx
.Lrecord64:
	testq	%rax, %rax
	jz	.Lclear64
	subl	$1, %ecx
	jc	.Lclear64
	movq	%r10, %rdi
	subq	$SETUP_DATA_HEADER_BYTES, %rdi
	cmpq	%rdi, %rax
	ja	.Lclear64			/* its header would pass the limit */
	movl	SETUP_DATA_LEN_AT(%rax), %edi
	addq	$SETUP_DATA_HEADER_BYTES, %rdi
	addq	%rax, %rdi
	cmpq	%r10, %rdi
	ja	.Lclear64			/* its data would pass the limit */
	subq	%rax, %rdi
	MEETS64	%rax, %rdi
	movq	SETUP_DATA_NEXT_AT(%rax), %rax
	jmp	.Lrecord64
.Lclear64:
	xorl	%eax, %eax
	jmp	*%r11
.Linside64:
	movl	$1, %eax
	jmp	*%r11
	.size	work_area_check64, . - work_area_check64

	.section .note.GNU-stack, "", @progbits
