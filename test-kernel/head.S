/*
 * kernel_entry_64: the first byte of the test kernel.
 *
 * Expects: 64-bit mode, paging on with an identity map (virtual = physical)
 * that covers the placed kernel and the boot-parameters page, interrupts
 * disabled, direction flag clear, RSI = physical address of boot_params.
 * Entered by a jump; the boot image's stack, page tables and descriptor
 * table are never used.
 *
 * Leaves (for tk_main): our own page tables loaded (low 4 GiB identity,
 * top 2 GiB = the kernel), our GDT in GDTR, CS = TK_CS, the data segment
 * registers = TK_DS, RSP = top of our stack, .bss zeroed, running at the
 * kernel's virtual address; RDI = boot_params (physical), RSI = the
 * physical address we run at, RDX = the placement delta, RCX = CR3 as the
 * boot image left it (its page tables, which the report walks).
 *
 * The placement delta d is where we run minus the link-time physical
 * address of kernel_entry_64 as this file holds it in a 32-bit immediate.
 * A boot image that moved us applied the relocation lists, so that
 * immediate already names where we run and d is 0; one that did not left
 * the link-time 0x1000000 and d = where we run - 16 MiB. Adding d to the
 * physical addresses in our page tables makes every reference right in
 * both cases.
 */
#include "tk_layout.h"

    .section .head.text, "ax"
    .code64
    .globl kernel_entry_64
kernel_entry_64:
    cli
    cld
    movq %rsi, %r15                         /* boot_params */
    movq %cr3, %r13                         /* the boot image's page tables */
    leaq kernel_entry_64(%rip), %rbp        /* where we run (identity) */

    /* Only a 2 MiB aligned placement below 2^46 can be mapped. */
    testl $(TK_PAGE_2M - 1), %ebp
    jnz placement_refused
    movq $TK_ADDRESS_LIMIT, %rax
    cmpq %rax, %rbp
    jae placement_refused

    /* Our stack, through the identity map until the switch. */
    leaq tk_stack_top(%rip), %rsp

    /* d = T - link-time physical address of kernel_entry_64 (relocatable). */
    movl $(kernel_entry_64 - TK_MAP_BASE), %eax
    movq %rbp, %r14
    subq %rax, %r14

    /*
     * Before trusting the tables, check that the three kinds of reference
     * they and the jump rely on agree with where we run: the 64-bit table
     * links and the sign-extended 32-bit address of the high half must both
     * lead to T once d is added. Otherwise the switch would fault with
     * nothing said; report the raw values instead.
     */
    movq tk_entry_link64(%rip), %rax        /* .quad kernel_entry_64 - MAP_BASE */
    addq %r14, %rax
    cmpq %rbp, %rax
    jne early_reloc_fault
    movq $kernel_entry_64, %rax             /* R_X86_64_32S */
    movq $TK_MAP_BASE, %rdx
    subq %rdx, %rax
    addq %r14, %rax
    cmpq %rbp, %rax
    jne early_reloc_fault

    /* Links between the tables: physical addresses, off by d. */
    leaq tk_pml4(%rip), %rdi
    addq %r14, 0(%rdi)
    addq %r14, 511*8(%rdi)
    leaq tk_pdpt_low(%rip), %rdi
    addq %r14, 0*8(%rdi)
    addq %r14, 1*8(%rdi)
    addq %r14, 2*8(%rdi)
    addq %r14, 3*8(%rdi)
    leaq tk_pdpt_high(%rip), %rdi
    addq %r14, 510*8(%rdi)
    addq %r14, 511*8(%rdi)

    /* The kernel's 2 MiB pages: virtual MAP_BASE + p -> physical p + d. */
    leaq tk_pd_high(%rip), %rdi
    movl $TK_PD_HIGH_ENTRIES, %ecx
1:  addq %r14, (%rdi)
    addq $8, %rdi
    decl %ecx
    jnz 1b

    /*
     * Placed above 4 GiB: the low identity map does not cover the code, data
     * and stack we use until the jump to the high half, so map T's gigabyte
     * and the next one too (a kernel of real size runs on for tens of MiB
     * past T, across a gigabyte boundary when T lies just below one).
     */
    movq $TK_4G, %rax
    cmpq %rax, %rbp
    jb 3f
    leaq tk_pd_extra(%rip), %rdi
    movq %rbp, %rax
    andq $-TK_1G, %rax
    orq $TK_PDE_LARGE, %rax
    movl $(2 * 512), %ecx
2:  movq %rax, (%rdi)
    addq $TK_PAGE_2M, %rax
    addq $8, %rdi
    decl %ecx
    jnz 2b
    movq %rbp, %rdx
    shrq $30, %rdx
    andl $511, %edx                         /* PDPT index */
    movq %rbp, %rcx
    shrq $39, %rcx                          /* PML4 index, < 128 */
    leaq tk_pdpt_low(%rip), %rdi
    jz 4f
    leaq tk_pdpt_extra(%rip), %rdi
    leaq tk_pdpt_extra(%rip), %rax
    orq $TK_PTE_TABLE, %rax
    leaq tk_pml4(%rip), %rsi
    movq %rax, (%rsi,%rcx,8)
4:  leaq tk_pd_extra(%rip), %rax
    orq $TK_PTE_TABLE, %rax
    movq %rax, (%rdi,%rdx,8)
    cmpl $511, %edx                         /* the next gigabyte lies in another table: */
    je 3f                                   /* not mapped (T at 512 GiB - 1 GiB or above) */
    addq $4096, %rax
    movq %rax, 8(%rdi,%rdx,8)
3:
    leaq tk_pml4(%rip), %rax
    movq %rax, %cr3

    /* To the kernel's virtual address (a sign-extended 32-bit immediate). */
    movq $high_half, %rax
    jmp *%rax

high_half:
    /* Our descriptor table before any segment register. */
    lgdt tk_gdt_ptr(%rip)
    pushq $TK_CS
    leaq 5f(%rip), %rax
    pushq %rax
    lretq
5:  movl $TK_DS, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    leaq tk_stack_top(%rip), %rsp

    /* The zero-initialised memory: the boot image leaves it as it was. */
    leaq __bss_start(%rip), %rdi
    leaq __bss_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb

    movq %r15, %rdi
    movq %rbp, %rsi
    movq %r14, %rdx
    movq %r13, %rcx
    call tk_main
6:  cli
    hlt
    jmp 6b

/*
 * The references disagree with where we run: say so on COM1 and end the run.
 * Runs on the identity map with our stack; uses only RIP-relative data.
 */
early_reloc_fault:
    call early_uart_init
    leaq early_msg_load(%rip), %rdi
    movq %rbp, %rsi
    call early_put_value
    leaq early_msg_imm32(%rip), %rdi
    movl $(kernel_entry_64 - TK_MAP_BASE), %esi
    call early_put_value
    leaq early_msg_imm32s(%rip), %rdi
    movq $kernel_entry_64, %rsi
    call early_put_value
    leaq early_msg_quad(%rip), %rdi
    movq tk_entry_link64(%rip), %rsi
    call early_put_value
    leaq early_msg_fail(%rip), %rdi
    call early_puts
    movb $TK_EXIT_FAIL_CODE, %al
    outb %al, $TK_DEBUG_EXIT_PORT
    jmp placement_refused

/* 115200 8N1, FIFOs on, no interrupts (as serial.cpp). */
early_uart_init:
    movw $(TK_COM1_PORT + 1), %dx
    xorb %al, %al
    outb %al, %dx
    movw $(TK_COM1_PORT + 3), %dx
    movb $0x80, %al
    outb %al, %dx
    movw $(TK_COM1_PORT + 0), %dx
    movb $1, %al
    outb %al, %dx
    movw $(TK_COM1_PORT + 1), %dx
    xorb %al, %al
    outb %al, %dx
    movw $(TK_COM1_PORT + 3), %dx
    movb $3, %al
    outb %al, %dx
    movw $(TK_COM1_PORT + 2), %dx
    movb $7, %al
    outb %al, %dx
    movw $(TK_COM1_PORT + 4), %dx
    movb $3, %al
    outb %al, %dx
    ret

/* AL -> COM1, after waiting (boundedly) for the transmitter. */
early_putc:
    movl $0xffff, %ecx
    movw $(TK_COM1_PORT + 5), %dx
    movb %al, %ah
1:  inb %dx, %al
    testb $0x20, %al
    jnz 2f
    decl %ecx
    jnz 1b
2:  movb %ah, %al
    movw $TK_COM1_PORT, %dx
    outb %al, %dx
    ret

/* RDI: NUL-terminated text. */
early_puts:
    movzbl (%rdi), %eax
    testb %al, %al
    jz 1f
    call early_putc
    incq %rdi
    jmp early_puts
1:  ret

/* RDI: label, RSI: value, printed as 0x and 16 hex digits, then CR LF. */
early_put_value:
    pushq %rsi
    call early_puts
    popq %rsi
    movb $'0', %al
    call early_putc
    movb $'x', %al
    call early_putc
    movl $16, %r8d
1:  rolq $4, %rsi
    movl %esi, %eax
    andl $0xf, %eax
    leaq early_hex_digits(%rip), %r9
    movb (%r9,%rax), %al
    call early_putc
    decl %r8d
    jnz 1b
    movb $'\r', %al
    call early_putc
    movb $'\n', %al
    call early_putc
    ret

/* A placement we cannot map: stop here, saying nothing. */
placement_refused:
    cli
    hlt
    jmp placement_refused

    .section .rodata
early_hex_digits: .ascii "0123456789abcdef"
early_msg_load:   .asciz "tk: load="
early_msg_imm32:  .asciz "tk: early 32-bit physical address of kernel_entry_64="
early_msg_imm32s: .asciz "tk: early sign-extended 32-bit address of kernel_entry_64="
early_msg_quad:   .asciz "tk: early 64-bit page-table reference to kernel_entry_64="
early_msg_fail:   .asciz "tk: FAIL reloc: the references disagree with the placement\r\n"

    .section .data
    .balign 8
/* What the page-table links are made of: a 64-bit physical reference. */
tk_entry_link64:
    .quad kernel_entry_64 - TK_MAP_BASE

    .balign 16
tk_gdt:
    .quad 0
    .quad TK_GDT_CODE64                     /* TK_CS */
    .quad TK_GDT_DATA                       /* TK_DS */
tk_gdt_end:
    .balign 8
    .word 0
    .word 0
    .word 0
tk_gdt_ptr:
    .word tk_gdt_end - tk_gdt - 1
    .quad tk_gdt

    .section .bss
    .balign 16
tk_stack:
    .skip TK_STACK_SIZE
tk_stack_top:
