/*
 * The offsets and values of the boot-parameters page that assembly reads,
 * as plain numbers for .S files. Included from C++, the numbers are checked
 * against the records of boot_params.h.
 */
#pragma once

#define PAGE_E820_ENTRIES   0x1e8 /* boot_params.e820_entries (8-bit count) */
#define PAGE_LOADFLAGS      0x211 /* hdr.loadflags */
#define PAGE_KERNEL_ALIGN   0x230 /* hdr.kernel_alignment */
#define PAGE_E820_MAP       0x2d0 /* boot_params.e820_map */
#define E820_ENTRY_BYTES    20    /* addr (64), size (64), type (32) */
#define E820_ENTRY_SIZE_AT  8
#define E820_ENTRY_TYPE_AT  16
#define E820_PAGE_ENTRIES   128   /* what the page holds, whatever its count says */
#define E820_TYPE_RAM       1

#ifdef __cplusplus
#include "boot_params.h"
static_assert(PAGE_E820_ENTRIES == offsetof(boot_params, e820_entries), "e820_entries offset");
static_assert(PAGE_LOADFLAGS == offsetof(boot_params, hdr) + offsetof(setup_header, loadflags), "loadflags offset");
static_assert(PAGE_KERNEL_ALIGN == offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment),
              "kernel_alignment offset");
static_assert(PAGE_E820_MAP == offsetof(boot_params, e820_map), "e820_map offset");
static_assert(E820_ENTRY_BYTES == sizeof(e820_entry), "e820 entry size");
static_assert(E820_ENTRY_SIZE_AT == offsetof(e820_entry, size), "e820 entry size field");
static_assert(E820_ENTRY_TYPE_AT == offsetof(e820_entry, type), "e820 entry type field");
static_assert(E820_PAGE_ENTRIES == E820_MAX_ENTRIES, "entries in the page");
static_assert(E820_TYPE_RAM == E820_RAM, "usable RAM type");
#endif
