/*
 * verify_long_mode_cpu: can this processor run the 64-bit kernel?
 *
 * Called from boot32_entry on its stack, before long mode is entered.
 * Expects: 32-bit protected mode, paging off, a usable stack; no arguments.
 * Leaves: EAX = 0 when long mode and the required features are there, 1
 *   when not; ESI, EBP, EBX, EDI and EFLAGS as they were; ECX and EDX
 *   clobbered. Position independent (no absolute addresses).
 * A processor without CPUID (the EFLAGS ID bit does not toggle) fails
 * instead of faulting on the first CPUID.
 * Side effects that stay: XD-disable cleared in IA32_MISC_ENABLE on Intel
 * parts that have the bit, SSE enabled through HWCR on AMD parts.
 * CPUID, RDMSR and WRMSR are the macros of hw/cpu_asm.h, so that host tests
 * can run this code on a scripted processor.
 */
#include "cpu_required.h"
#include <hw/cpu_asm.h>

#define WORD0_BEFORE_SSE (CPU_REQUIRED_WORD0 & ~CPU_SSE_SSE2_BITS)

	.text
	.code32
	.globl	verify_long_mode_cpu
	.type	verify_long_mode_cpu, @function
verify_long_mode_cpu:
	pushfl
	pushl	%ebx
	pushl	%edi
	pushl	$0
	popfl

	/* CPUID exists when the ID flag can be changed. */
	pushfl
	popl	%eax
	movl	%eax, %ecx
	xorl	$EFLAGS_ID, %eax
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	pushl	%ecx
	popfl
	xorl	%ecx, %eax
	testl	$EFLAGS_ID, %eax
	jz	.Lfail

	xorl	%edi, %edi			/* EDI = 1: AMD, SSE may be enabled */
	xorl	%eax, %eax
	CPUID
	cmpl	$1, %eax
	jb	.Lfail

	cmpl	$0x68747541, %ebx		/* "Auth" */
	jne	.Lnot_amd
	cmpl	$0x69746e65, %edx		/* "enti" */
	jne	.Lnot_amd
	cmpl	$0x444d4163, %ecx		/* "cAMD" */
	jne	.Lnot_amd
	movl	$1, %edi
	jmp	.Lfeatures

.Lnot_amd:
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	.Lfeatures

	/* Intel family 6 model 0xd and later: execute-disable may be off. */
	movl	$1, %eax
	CPUID
	movl	%eax, %ebx
	andl	$0x0ff00f00, %ebx
	shrl	$8, %ebx			/* family, extended family at bit 12 */
	movl	%eax, %ecx
	andl	$0x000f00f0, %ecx
	shrl	$4, %ecx			/* model, extended model at bit 12 */
	cmpl	$6, %ebx
	ja	.Lclear_xd
	jb	.Lfeatures
	cmpl	$0xd, %ecx
	jb	.Lfeatures
.Lclear_xd:
	movl	$MSR_IA32_MISC_ENABLE, %ecx
	RDMSR
	btrl	$2, %edx			/* bit 34: XD disable */
	jnc	.Lfeatures
	WRMSR

.Lfeatures:
	movl	$1, %eax
	CPUID
	andl	$WORD0_BEFORE_SSE, %edx
	cmpl	$WORD0_BEFORE_SSE, %edx
	jne	.Lfail

	movl	$0x80000000, %eax
	CPUID
	cmpl	$0x80000001, %eax
	jb	.Lfail

	movl	$0x80000001, %eax
	CPUID
	testl	$CPU_REQUIRED_WORD1, %edx	/* long mode */
	jz	.Lfail

.Lsse:
	movl	$1, %eax
	CPUID
	andl	$CPU_SSE_SSE2_BITS, %edx
	cmpl	$CPU_SSE_SSE2_BITS, %edx
	je	.Lok
	testl	%edi, %edi
	jz	.Lfail
	xorl	%edi, %edi			/* only once */
	movl	$MSR_AMD_HWCR, %ecx
	RDMSR
	andl	$~HWCR_SSE_DISABLE, %eax
	WRMSR
	jmp	.Lsse

.Lok:
	xorl	%eax, %eax
	jmp	.Ldone
.Lfail:
	movl	$1, %eax
.Ldone:
	popl	%edi
	popl	%ebx
	popfl
	ret
	.size	verify_long_mode_cpu, . - verify_long_mode_cpu
	.section .note.GNU-stack, "", @progbits
