/*
 * The image's first sector, the boot-protocol header and the setup entry.
 *
 * Refusal stub (offsets 0x000-0x081): entered only when firmware boots the
 * file as a boot sector, at 0000:7c00, 16-bit real mode, interrupts in any
 * state. It prints the refusal message through the BIOS, waits for a key,
 * asks the BIOS to boot something else and, failing that, jumps to the reset
 * address. It never returns. The bytes 0x82-0x1ee stay zero here: the image
 * builder writes the PE/COFF header there.
 *
 * setup_entry (0x268): entered by the jump at 0x200 from a boot loader.
 *   Expects: 16-bit real mode; DS = the setup segment; CS any segment that
 *            addresses this code (DS, or DS + 0x20 with IP = 0); SS:SP either
 *            a stack in the setup segment (SS = DS) or anything else.
 *   Leaves:  CS = DS = ES = SS = the setup segment; ESP = the stack top
 *            (upper half 0, multiple of 4); direction flag clear; interrupts
 *            enabled; the zero-initialised data cleared; then calls
 *            setup_main, which never returns.
 *   Until the far return below, the code runs with an unknown CS and so
 *   uses only relative jumps and DS-relative data.
 *
 * Everything in this file's .header section lies in the first two sectors
 * (up to 0x3ff), the part every loader loads: the missing-signature path
 * runs exactly when later sectors are missing, so it touches nothing beyond
 * them and no zero-initialised data.
 */
#include "boot_params_asm.h"
#include "setup_layout.h"

	.code16
	.section .header, "ax"

	.globl	bootsect_start
bootsect_start:
	.ascii	"MZ"			/* dec %bp; pop %dx: harmless */
	ljmpw	$0x07c0, $(refusal_start - bootsect_start)
refusal_start:				/* offset 7 */
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	xorw	%sp, %sp		/* the stack wraps to the segment's top */
	sti
	cld
	movw	$(refusal_message - bootsect_start), %si
1:	lodsb
	andb	%al, %al
	jz	2f
	movb	$0x0e, %ah		/* teletype output */
	movw	$0x0007, %bx		/* page 0, attribute 7 */
	int	$0x10
	jmp	1b
2:	xorw	%ax, %ax		/* wait for a key */
	int	$0x16
	int	$0x19			/* bootstrap loader */
	ljmpw	$0xf000, $0xfff0	/* reset address */

	.org	0x3c
	.long	0x82			/* offset of the PE signature */

	.org	0x40
refusal_message:
	.ascii	"Use a boot loader.\r\n\n"
	.ascii	"Remove disk and press any key to reboot...\r\n"
	.byte	0

	.org	PAGE_SENTINEL
	.byte	0xff, 0xff		/* sentinel and the byte after it */

/* The boot-protocol header: 0x1f1-0x267. */
	.globl	hdr
hdr:
	.byte	0			/* setup_sects: the builder's */
	.word	1			/* root_flags */
	.long	0			/* syssize: the builder's */
	.word	0			/* ram_size */
	.word	0xffff			/* vid_mode: normal text mode */
	.word	0			/* root_dev */
	.word	BOOT_FLAG_VALUE		/* boot_flag */
	/* 0x200 */
	.byte	0xeb, setup_entry - 1f	/* short jump: eb 66 */
1:	.long	HEADER_MAGIC_VALUE	/* header: "HdrS" */
	.word	PROTOCOL_VERSION_VALUE	/* version 2.13 */
	.long	0			/* realmode_swtch */
	.word	0x1000			/* start_sys_seg */
	.word	kernel_version_string - 0x200	/* kernel_version */
	.byte	0			/* type_of_loader */
	.byte	LOADFLAGS_LOADED_HIGH	/* loadflags */
	.word	0x8000			/* setup_move_size */
	.long	0x100000		/* code32_start */
	.long	0			/* ramdisk_image */
	.long	0			/* ramdisk_size */
	.long	0			/* bootsect_kludge */
	.word	_setup_end		/* heap_end_ptr: the program's end */
	.byte	0			/* ext_loader_ver */
	.byte	0			/* ext_loader_type */
	.long	0			/* cmd_line_ptr */
	.long	0x7fffffff		/* initrd_addr_max */
	.long	0x200000		/* kernel_alignment */
	.byte	1			/* relocatable_kernel */
	.byte	21			/* min_alignment: 2 MiB */
	.word	XLOADFLAGS_KERNEL_64 | XLOADFLAGS_ABOVE_4G | XLOADFLAGS_EFI_HANDOVER_64	/* xloadflags */
	.long	0x7ff			/* cmdline_size */
	.long	0			/* hardware_subarch */
	.quad	0			/* hardware_subarch_data */
	.long	0x3b4			/* payload_offset */
	.long	0			/* payload_length: the builder's */
	.quad	0			/* setup_data */
	.quad	0x1000000		/* pref_address */
	.long	0			/* init_size: the builder's */
	.long	0x190			/* handover_offset */

/* 0x268 */
	.globl	setup_entry
	.type	setup_entry, @function
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack top candidate. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	3f			/* SS = DS: keep the loader's SP */

	/*
	 * Our own stack: SETUP_STACK_SIZE bytes above the program, or the top
	 * of the heap the loader gave us, whichever is higher, so the stack
	 * never runs down into our own data.
	 */
	movw	$_setup_end, %dx
	testb	$LOADFLAGS_CAN_USE_HEAP, hdr + PAGE_LOADFLAGS - PAGE_HDR
	jz	1f
	movw	hdr + PAGE_HEAP_END_PTR - PAGE_HDR, %cx
	addw	$HEAP_END_PTR_BIAS, %cx
	jc	2f			/* beyond the segment: use its top */
	subw	$SETUP_STACK_SIZE, %cx
	jc	1f
	cmpw	%dx, %cx
	jb	1f
	movw	%cx, %dx
1:	addw	$SETUP_STACK_SIZE, %dx
	jnc	3f
2:	xorw	%dx, %dx
3:	andw	$~3, %dx
	jnz	4f
	movw	$0xfffc, %dx
4:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* From here on CS = DS. */
	pushw	%ds
	pushw	$5f
	lretw
5:
	cmpl	$SETUP_SIGNATURE_VALUE, setup_signature
	jne	no_setup_signature

	/* Clear the zero-initialised data (it is dword aligned and sized). */
	movw	$_setup_bss_start, %di
	movw	$_setup_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep; stosl

	calll	setup_main
	jmp	setup_halt

/*
 * Some setup sectors were not loaded. Print the message on the BIOS screen
 * ("\n" as "\r\n") and stop; nothing here reads beyond this sector.
 */
no_setup_signature:
	movw	$no_signature_message, %si
1:	lodsb
	andb	%al, %al
	jz	setup_halt
	cmpb	$'\n', %al
	jne	2f
	movb	$'\r', %al
	call	3f
	movb	$'\n', %al
2:	call	3f
	jmp	1b
3:	pushw	%si
	movb	$0x0e, %ah		/* teletype output */
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	popw	%si
	ret

/* setup_halt: stop for good; an interrupt leads straight back to hlt. */
	.globl	setup_halt
	.type	setup_halt, @function
setup_halt:
1:	hlt
	jmp	1b

no_signature_message:
	/* The assembler knows no "\a": the bell is written as its code. */
	.ascii	"\007No setup signature found...\n"
	.byte	0

	.globl	setup_first_sectors_end
setup_first_sectors_end:

/* The last 4 bytes of the initialised data; the linker script places it. */
	.section .signature, "a"
	.globl	setup_signature
setup_signature:
	.long	SETUP_SIGNATURE_VALUE

/* The version text; the image builder fills it in. */
	.section .rodata.kernel_version, "a"
	.globl	kernel_version_string
kernel_version_string:
	.skip	87

	.section .note.GNU-stack, "", @progbits
