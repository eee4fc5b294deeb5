/*
 * Deliberate references of every kind the boot image's relocation lists
 * carry, all to tk_reloc_target (in the data segment) or to the absolute
 * tk_abs_marker. tk_main compares them with where the kernel actually runs.
 *
 *   tk_ref32        R_X86_64_32    physical address, grows with a move
 *   tk_ref32s       R_X86_64_32S   virtual address, grows with a move
 *   tk_ref64        R_X86_64_64    virtual address, grows with a move
 *   tk_ref_pc32abs  R_X86_64_PC32 against an absolute symbol: the inverse
 *                   list undoes what a move adds to the instruction pointer
 *   tk_abs_ref*     32/64-bit references to the absolute symbol: no list
 *                   may touch them
 *
 * Functions follow the System V calling convention: result in RAX.
 */
#include "tk_layout.h"

    .section .data
    .balign 8
    .globl tk_reloc_target, tk_ref64, tk_ref32, tk_abs_ref64, tk_abs_ref32, tk_data_magic
tk_reloc_target:
    .quad 0x7461677265742d6b                /* "k-target" */
tk_ref64:
    .quad tk_reloc_target
tk_abs_ref64:
    .quad tk_abs_marker
tk_ref32:
    .long tk_reloc_target - TK_MAP_BASE
tk_abs_ref32:
    .long tk_abs_marker
    .balign 8
tk_data_magic:
    .quad 0x617461642d6b7421                /* "!tk-data" */

    .section .rodata
    .balign 8
    .globl tk_rodata_magic
tk_rodata_magic:
    .quad 0x6f646f722d6b7421                /* "!tk-rodo" */

    .text
    .globl tk_ref32s, tk_ref_rip, tk_ref_pc32abs, tk_abs_value, tk_entry_rip
    .globl tk_pc32abs_field, tk_pc32abs_next
tk_ref32s:
    movq $tk_reloc_target, %rax
    ret
tk_ref_rip:
    leaq tk_reloc_target(%rip), %rax
    ret
tk_entry_rip:
    leaq kernel_entry_64(%rip), %rax
    ret
tk_ref_pc32abs:
    leaq tk_abs_marker(%rip), %rax
tk_pc32abs_next:
    ret
    .set tk_pc32abs_field, tk_pc32abs_next - 4   /* the displacement the inverse list patches */
tk_abs_value:
    movabsq $tk_abs_marker, %rax
    ret

/* A note, in its own program header: boot images ignore it. */
    .section .note.ovrin, "a"
    .balign 4
    .long 6                                 /* name size, "Ovrin\0" */
    .long 4                                 /* descriptor size */
    .long 1                                 /* type */
    .asciz "Ovrin"
    .balign 4
    .long 0x746b                            /* "tk" */
