/* The full-size test kernel (TK_FULL_SIZE): laid out like a kernel of real
 * size, with four loadable segments at the payload offsets and physical
 * addresses that ld gives them with 2 MiB pages:
 *
 *   payload offset  physical   virtual                 contents
 *   0x200000        0x1000000  0xffffffff81000000      text, read-only data,
 *                                                      the relocation table
 *   0xa00000        0x1800000  0xffffffff81800000      data
 *   0xc00000        0x1885000  0 (offsets)             per-processor data
 *   0xc9c000        0x189c000  0xffffffff8189c000      init code and data,
 *                                                      then .bss and .brk
 *
 * Shared by the linker script (kernel-large.ld.S, through the C
 * preprocessor), the content generator (host/gen_full_size.cpp) and the
 * kernel's own checks. Plain numbers only. */
#pragma once

#define TK_LARGE_TEXT_SIZE     0x7ab000
#define TK_LARGE_DATA_OFFSET   0x800000   /* from the link-time physical address */
#define TK_LARGE_DATA_SIZE     0x85000
#define TK_LARGE_PERCPU_OFFSET 0x885000   /* directly after the data */
#define TK_LARGE_PERCPU_SIZE   0x16c18
#define TK_LARGE_INIT_OFFSET   0x89c000   /* the next 4 KiB after the per-processor data */
#define TK_LARGE_INIT_SIZE     0xe3000
#define TK_LARGE_BSS_SIZE      0x700000   /* one zero-initialised array of .bss */
#define TK_LARGE_BRK_SIZE      0x27000    /* .brk, after .bss */

/* The deliberate references into and out of the per-processor segment
 * (full_size.S), at these offsets of it; the generated per-processor data
 * follows. */
#define TK_PCPU_MAGIC_OFF      0x00       /* a magic word */
#define TK_PCPU_PTR_OFF        0x08       /* .quad tk_reloc_target: 64-bit list, by its load address */
#define TK_PCPU_OFFSET_OFF     0x10       /* .quad tk_pcpu_magic + 0x10: an offset, never moved */
#define TK_PCPU_REL_OFF        0x18       /* .long tk_reloc_target - .: grows with a move */
#define TK_PCPU_REFS_SIZE      0x40
#define TK_PCPU_MAGIC          0x7563707265702d6b /* "k-percpu" */
#define TK_INIT_MAGIC          0x74696e692d6b7421 /* "!tk-init" */

/* The generated content: bytes per region and the references in each, of
 * every kind, about as many as a kernel of this size carries (41,500 in the
 * 32-bit list, 2,000 in the inverse list, 73,000 in the 64-bit list), spread
 * over all four segments. */
#define TK_GEN_TEXT_BYTES      0x580000   /* code-like */
#define TK_GEN_RODATA_BYTES    0x0f0000   /* pointer tables, strings, constants */
#define TK_GEN_DATA_BYTES      0x076000
#define TK_GEN_PERCPU_BYTES    (TK_LARGE_PERCPU_SIZE - TK_PCPU_REFS_SIZE)
#define TK_GEN_INIT_TEXT_BYTES 0x090000
#define TK_GEN_INIT_DATA_BYTES 0x050000

#define TK_GEN_LIST32          41400      /* 32S in code, 32-bit physical addresses in read-only data */
#define TK_GEN_INVERSE         2000       /* PC-relative to per-processor data and the absolute symbol */
#define TK_GEN_LIST64          73000      /* pointers in every segment */

/* Room for the relocation table: the generated fields and those of the
 * kernel's own code, with some to spare. */
#define TK_RELOC_TABLE_SPARE   1024
#define TK_RELOC_TABLE_BYTES \
    (16 + 8 * (TK_GEN_LIST32 + TK_GEN_INVERSE + 2 * TK_RELOC_TABLE_SPARE) + 12 * (TK_GEN_LIST64 + TK_RELOC_TABLE_SPARE))
