/*
 * The test kernel's early page tables, as linked. Links to the next level
 * are link-time physical addresses (the 64-bit relocation list moves them
 * with the kernel); leaf entries are constants. kernel_entry_64 adds the
 * placement delta to the links and to the top-2-GiB leaves before it loads
 * them.
 *
 *   PML4[0]   -> tk_pdpt_low:  0-4 GiB identity (boot_params, command line,
 *                              initrd, memory map, the UART's world)
 *   PML4[511] -> tk_pdpt_high: PDPT[510..511] -> tk_pd_high, mapping
 *                              TK_MAP_BASE + p -> p (+ d), p in [0, 2 GiB)
 * tk_pd_extra (two directories: the gigabyte we run in and the next) and
 * tk_pdpt_extra stay empty unless we run above 4 GiB.
 */
#include "tk_layout.h"

#define PHYS(sym) ((sym) - TK_MAP_BASE)

    .section .data.page_aligned, "aw"
    .balign 4096
    .globl tk_pml4, tk_pdpt_low, tk_pdpt_high, tk_pd_high, tk_pd_extra, tk_pdpt_extra, tk_page_links_end
tk_pml4:
    .quad PHYS(tk_pdpt_low) + TK_PTE_TABLE
    .fill 510, 8, 0
    .quad PHYS(tk_pdpt_high) + TK_PTE_TABLE

tk_pdpt_low:
    .quad PHYS(tk_pd_low + 0 * 4096) + TK_PTE_TABLE
    .quad PHYS(tk_pd_low + 1 * 4096) + TK_PTE_TABLE
    .quad PHYS(tk_pd_low + 2 * 4096) + TK_PTE_TABLE
    .quad PHYS(tk_pd_low + 3 * 4096) + TK_PTE_TABLE
    .fill 508, 8, 0

tk_pdpt_high:
    .fill 510, 8, 0
    .quad PHYS(tk_pd_high + 0 * 4096) + TK_PTE_TABLE
    .quad PHYS(tk_pd_high + 1 * 4096) + TK_PTE_TABLE

/* The links above are what kernel_entry_64 adjusts; the directories follow. */
tk_page_links_end:
tk_pd_low:
    .set page, 0
    .rept 2048
    .quad (page << 21) + TK_PDE_LARGE
    .set page, page + 1
    .endr

tk_pd_high:
    .set page, 0
    .rept TK_PD_HIGH_ENTRIES
    .quad (page << 21) + TK_PDE_LARGE
    .set page, page + 1
    .endr

tk_pd_extra:
    .fill 2 * 512, 8, 0
tk_pdpt_extra:
    .fill 512, 8, 0
