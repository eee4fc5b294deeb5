// The relocation table: every field of the boot image's relocation lists
// with its link-time value, written into the test kernel's reserved block
// (tk_reloc_table) after linking by tk-reloc-table (host/reloc_table.cpp),
// so that the kernel can check each field at start-up. Plain numbers: the
// table itself holds nothing the lists could name.
//
// Little-endian, from the block's first byte: the header, then for the
// 32-bit, the inverse 32-bit and the 64-bit list in turn the entries (u32,
// each as the list holds it: the low 32 bits of the field's address in the
// kernel's top-2-GiB map) and the fields' link-time values (u32, u32 and
// u64). The rest of the block is zero.
#pragma once
#include <stdint.h>

#define TK_RELOC_TABLE_MAGIC 0x6c72746b /* "tkrl" */

struct tk_reloc_table_header {
    uint32_t magic;
    uint32_t count32;
    uint32_t count_inverse;
    uint32_t count64;
};

static inline uint64_t tk_reloc_table_bytes(uint64_t count32, uint64_t count_inverse, uint64_t count64)
{
    return sizeof(tk_reloc_table_header) + 8 * (count32 + count_inverse) + 12 * count64;
}
