/*
 * The block the build fills with the relocation table (tk_reloc_table.h)
 * once the kernel is linked. Data only; no processor state involved.
 */
#include "tk_layout.h"

    .section .rodata.tk_reloc_table, "a"
    .balign 8
    .globl tk_reloc_table, tk_reloc_table_end
tk_reloc_table:
    .skip TK_RELOC_TABLE_BYTES
tk_reloc_table_end:
