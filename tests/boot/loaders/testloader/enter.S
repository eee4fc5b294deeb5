/*
 * Ways into the image: the 32-bit entry, the 64-bit entry after a switch to
 * long mode, and the real-mode setup program after a drop to real mode.
 *
 * All three expect: 32-bit protected mode, paging off, flat CS/DS/ES/SS
 * (the Multiboot state), called from C with the cdecl convention. None returns.
 *
 * loader_gdt, the descriptor table of every path:
 *   0x08 flat 32-bit code        0x20 16-bit data, base 0, limit 0xffff
 *   0x10 16-bit code, base 0x7000 (the real-mode trampoline), limit 0xffff
 *   0x18 flat data, or not present when the keep-segments path is taken
 *   0x28 64-bit code             0x30 flat data: the loader's DS/ES/SS
 */
#include "boot_params_asm.h"

#define SEL_CODE32 0x08
#define SEL_CODE16 0x10
#define SEL_DATA16 0x20
#define SEL_CODE64 0x28
#define SEL_DATA   0x30

#define TRAMPOLINE_BASE 0x7000
#define TRAMPOLINE_SEG  0x0700

#define CR0_PE 0x00000001
#define CR0_PG 0x80000000
#define CR4_PAE 0x20
#define MSR_EFER 0xc0000080
#define EFER_LME 0x100

    .data
    .balign 16
loader_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff   /* 0x08 */
    .quad 0x00009a007000ffff   /* 0x10 */
gdt_slot_18:
    .quad 0x00cf92000000ffff   /* 0x18 */
    .quad 0x000092000000ffff   /* 0x20 */
    .quad 0x00af9a000000ffff   /* 0x28 */
    .quad 0x00cf92000000ffff   /* 0x30 */
loader_gdt_end:
    .balign 4
    .word 0
loader_gdt_ptr:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .text
    .code32

/* Installs loader_gdt and reloads CS (0x08) and DS/ES/FS/GS/SS (0x30). */
load_loader_gdt:
    lgdt loader_gdt_ptr
    ljmp $SEL_CODE32, $1f
1:  mov $SEL_DATA, %cx
    mov %cx, %ds
    mov %cx, %es
    mov %cx, %fs
    mov %cx, %gs
    mov %cx, %ss
    ret

/*
 * void enter_boot32(uint32_t entry, uint32_t page, uint32_t keep_segments)
 * Leaves for the entry: CS 0x08, DS/ES/SS 0x30 (flat), ESI = page,
 * interrupts disabled, the other general registers zero. Without keep
 * segments, 0x18 is flat data for the entry to load; with it, 0x18 is not
 * present, so an entry that loads it anyway faults.
 */
    .globl enter_boot32
enter_boot32:
    cli
    mov 4(%esp), %eax
    mov 8(%esp), %esi
    mov 12(%esp), %edx
    test %edx, %edx
    jz 1f
    movl $0, gdt_slot_18
    movl $0, gdt_slot_18 + 4
1:  mov %eax, %ebp
    call load_loader_gdt
    mov %ebp, %eax
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %edi, %edi
    xor %ebp, %ebp
    jmp *%eax

/*
 * void enter_boot64(uint64_t entry, uint32_t page, uint32_t pml4,
 *                   uint64_t copy_to, uint32_t copy_from, uint32_t copy_len)
 * Switches to long mode on the identity map at pml4, copies copy_len bytes
 * from copy_from to copy_to when copy_len is not 0 (a protected-mode part
 * that goes above 4 GiB), and jumps to entry with RSI = page, CS = 0x28
 * (not the image's own 0x10), interrupts disabled.
 */
    .globl enter_boot64
enter_boot64:
    cli
    cld
    lea 4(%esp), %esi           /* keep the arguments where 64-bit code finds them */
    mov $boot64_args, %edi
    mov $8, %ecx
    rep movsl
    call load_loader_gdt
    mov %cr4, %eax
    or $CR4_PAE, %eax
    mov %eax, %cr4
    mov boot64_args + 12, %eax
    mov %eax, %cr3
    mov $MSR_EFER, %ecx
    rdmsr
    or $EFER_LME, %eax
    wrmsr
    mov %cr0, %eax
    or $(CR0_PG | CR0_PE), %eax
    mov %eax, %cr0
    mov $boot64_args, %ebx      /* 64-bit code reaches the block through RBX */
    ljmp $SEL_CODE64, $2f
    .code64
2:  mov %ebx, %ebx              /* zero-extends */
    mov 28(%rbx), %ecx          /* copy_len */
    test %ecx, %ecx
    jz 3f
    mov 16(%rbx), %rdi          /* copy_to */
    mov 24(%rbx), %esi          /* copy_from */
    rep movsb
3:  mov 0(%rbx), %rax           /* entry */
    mov 8(%rbx), %esi           /* page (zero-extended) */
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %edi, %edi
    xor %ebp, %ebp
    jmp *%rax
    .code32

    .bss
    .balign 8
boot64_args:                    /* entry, page, pml4, copy_to, copy_from, copy_len */
    .skip 32
    .text

/*
 * void enter_setup16(void)
 * Drops to real mode through the trampoline that the caller has copied to
 * linear 0x7000 (trampoline_start up to trampoline_end), with its parameter
 * block filled in (struct realmode_params: setup segment, SP, SS).
 * Leaves for the setup program: real mode, CS = segment + 0x20, IP = 0,
 * DS = ES = FS = GS = segment, SS:SP from the block, interrupts disabled,
 * the real-mode interrupt table at 0 (limit 0x3ff).
 */
    .globl enter_setup16, trampoline_start, trampoline_end
enter_setup16:
    cli
    call load_loader_gdt
    ljmp $SEL_CODE16, $(tramp_pm16 - trampoline_start)

    .balign 16
trampoline_start:
tramp_params:                 /* filled by the caller */
    .word 0                   /* +0 setup segment */
    .word 0                   /* +2 SP */
    .word 0                   /* +4 SS */
    .word 0
    .balign 8
tramp_idt:
    .word 0x3ff
    .long 0
    .code16
tramp_pm16:                   /* 16-bit protected mode, CS base 0x7000 */
    mov $SEL_DATA16, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    lidt TRAMPOLINE_BASE + (tramp_idt - trampoline_start)
    mov %cr0, %eax
    and $~CR0_PE, %eax
    mov %eax, %cr0
    ljmp $TRAMPOLINE_SEG, $(tramp_real - trampoline_start)
tramp_real:                   /* real mode, CS = 0x0700 */
    mov %cs:(tramp_params - trampoline_start + 0), %ax
    mov %cs:(tramp_params - trampoline_start + 2), %dx
    mov %cs:(tramp_params - trampoline_start + 4), %cx
    mov %cx, %ss
    mov %dx, %sp
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    add $(PAGE_SETUP_JUMP / 16), %ax    /* CS:0 is the header's jump */
    push %ax
    push $0
    xor %eax, %eax
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %esi, %esi
    xor %edi, %edi
    xor %ebp, %ebp
    lret
    .code32
trampoline_end:
