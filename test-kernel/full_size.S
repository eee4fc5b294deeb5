/*
 * What only the full-size build carries besides its generated content: the
 * deliberate references into and out of the per-processor segment (linked
 * at virtual 0, its bytes at tk_percpu_load), a magic word in the init
 * segment, and the multi-MiB zero-initialised memory past the file.
 *
 *   tk_pcpu_ptr        .quad tk_reloc_target       R_X86_64_64 stored in the
 *                      per-processor data: 64-bit list, named by its load
 *                      address
 *   tk_pcpu_offset     .quad tk_pcpu_magic+0x10    R_X86_64_64 of an offset:
 *                      no list
 *   tk_pcpu_rel        .long tk_reloc_target - .   R_X86_64_PC32 from a place
 *                      that does not move to one that does: grows, 32-bit list
 *   tk_pcpu_abs32s     movq $tk_pcpu_magic+0x20    R_X86_64_32S of an offset:
 *                      no list
 *   tk_pcpu_rip        leaq tk_pcpu_magic(%rip)    R_X86_64_PC32 from moving
 *                      code to an offset: inverse list
 *
 * Functions follow the System V calling convention: result in RAX.
 */
#include "tk_layout.h"

    .section .percpu.refs, "aw"
    .globl tk_pcpu_magic, tk_pcpu_ptr, tk_pcpu_offset, tk_pcpu_rel
tk_pcpu_magic:
    .quad TK_PCPU_MAGIC
tk_pcpu_ptr:
    .quad tk_reloc_target
tk_pcpu_offset:
    .quad tk_pcpu_magic + 0x10
tk_pcpu_rel:
    .long tk_reloc_target - .
    .balign TK_PCPU_REFS_SIZE

    .text
    .globl tk_pcpu_abs32s, tk_pcpu_rip, tk_pcpu_rip_next
tk_pcpu_abs32s:
    movq $tk_pcpu_magic + 0x20, %rax
    ret
tk_pcpu_rip:
    leaq tk_pcpu_magic(%rip), %rax
tk_pcpu_rip_next:
    ret
    .globl tk_pcpu_rip_field
    .set tk_pcpu_rip_field, tk_pcpu_rip_next - 4   /* the displacement the inverse list patches */

    .section .init.data, "aw"
    .balign 8
    .globl tk_init_magic
tk_init_magic:
    .quad TK_INIT_MAGIC

    .section .bss.page_aligned, "aw", @nobits
    .balign 4096
    .globl tk_big_bss
tk_big_bss:
    .skip TK_LARGE_BSS_SIZE

    .section .brk, "aw", @nobits
    .balign 4096
    .globl tk_brk
tk_brk:
    .skip TK_LARGE_BRK_SIZE
