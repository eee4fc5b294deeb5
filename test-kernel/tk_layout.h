/* Constants of the test kernel's address space, shared by its assembly and
 * its C++. */
#pragma once

#define TK_MAP_BASE        0xffffffff80000000 /* virtual address of physical 0 (link time) */
#define TK_KERNEL_VIRT     0xffffffff81000000
#define TK_KERNEL_PHYS     0x1000000
#define TK_PAGE_2M         0x200000
#define TK_1G              0x40000000
#define TK_4G              0x100000000
#define TK_ADDRESS_LIMIT   0x400000000000     /* 2^46 */
#define TK_PD_HIGH_ENTRIES 1024               /* 2 GiB of 2 MiB pages */

#define TK_PTE_TABLE       0x3                /* present, writable: link to a table */
#define TK_PDE_LARGE       0x83               /* present, writable, 2 MiB page */

#define TK_CS              0x08
#define TK_DS              0x10
#define TK_GDT_CODE64      0x00af9a000000ffff /* long mode code, DPL 0 */
#define TK_GDT_DATA        0x00cf92000000ffff /* flat data, DPL 0 */

#define TK_STACK_SIZE      0x4000

#define TK_COM1_PORT       0x3f8
#define TK_DEBUG_EXIT_PORT 0xf4
#define TK_EXIT_FAIL_CODE  0x11               /* QEMU exits 35 */

/* Defined by kernel.ld, absolute: no list may change what refers to it. */
#define TK_ABS_MARKER      0x345000

/* The block for the relocation table (tk_reloc_table.h); the full-size build
 * sizes its own. */
#ifdef TK_FULL_SIZE
#include "tk_large_layout.h"
#endif
#ifndef TK_RELOC_TABLE_BYTES
#define TK_RELOC_TABLE_BYTES 0x2000
#endif
