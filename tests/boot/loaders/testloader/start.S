/*
 * Entry of the test loader, started by a Multiboot loader (QEMU -kernel).
 *
 * Expects: 32-bit protected mode, paging off, CS a flat 32-bit code segment,
 *          DS/ES/SS flat data, interrupts disabled, A20 open,
 *          EAX = 0x2badb002, EBX = address of the Multiboot information.
 * Leaves:  the zero-initialised area cleared, ESP at the top of loader_stack,
 *          loader_main(EAX, EBX) called (it never returns).
 */
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003 /* modules page aligned, memory information wanted */

    .section .multiboot, "a"
    .balign 4
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)

    .text
    .code32
    .globl _start
_start:
    cli
    cld
    mov %eax, %edx
    mov $__bss_start, %edi
    mov $__bss_end, %ecx
    sub %edi, %ecx
    xor %eax, %eax
    rep stosb
    mov $loader_stack_top, %esp
    push %ebx
    push %edx
    call loader_main
1:  hlt
    jmp 1b

    .bss
    .balign 16
loader_stack:
    .skip 0x4000
loader_stack_top:
