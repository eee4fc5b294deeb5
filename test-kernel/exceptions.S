/*
 * Exception entries 0-31. Each pushes a zero error code where the processor
 * pushes none, then its vector, and goes to tk_exception(vector, error
 * code, faulting RIP), which reports and ends the run; nothing returns.
 *
 * Expects: 64-bit mode, our GDT and stack, interrupts disabled (only
 * exceptions arrive).
 */
    .text
    .macro entry vec, has_error
    .balign 16
    .if \has_error == 0
    pushq $0
    .endif
    pushq $\vec
    jmp exception_common
    .endm

    .balign 16
    .globl tk_exception_entries
tk_exception_entries:
    entry 0, 0
    entry 1, 0
    entry 2, 0
    entry 3, 0
    entry 4, 0
    entry 5, 0
    entry 6, 0
    entry 7, 0
    entry 8, 1
    entry 9, 0
    entry 10, 1
    entry 11, 1
    entry 12, 1
    entry 13, 1
    entry 14, 1
    entry 15, 0
    entry 16, 0
    entry 17, 1
    entry 18, 0
    entry 19, 0
    entry 20, 0
    entry 21, 1
    entry 22, 0
    entry 23, 0
    entry 24, 0
    entry 25, 0
    entry 26, 0
    entry 27, 0
    entry 28, 0
    entry 29, 1
    entry 30, 1
    entry 31, 0

exception_common:
    popq %rdi                               /* vector */
    popq %rsi                               /* error code */
    movq (%rsp), %rdx                       /* RIP of the fault */
    andq $-16, %rsp
    call tk_exception
1:  cli
    hlt
    jmp 1b

    .globl tk_exception_entry_size
    .set tk_exception_entry_size, 16
