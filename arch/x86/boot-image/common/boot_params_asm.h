/*
 * The numbers of the boot records that assembly uses, as plain numbers for
 * .S files: offsets in the boot-parameters page (a header field's page
 * offset is also its file offset), the loadflags and xloadflags bits, the
 * header's fixed values and the e820 entry's layout. The names differ from
 * the C++ names of boot_params.h, which this header, included from C++,
 * checks every number against.
 */
#pragma once

/* Offsets in the boot-parameters page. */
#define PAGE_SCRATCH_END    0x1e8 /* end of boot_params.scratch (32 bits) */
#define PAGE_E820_ENTRIES   0x1e8 /* boot_params.e820_entries (8-bit count) */
#define PAGE_SENTINEL       0x1ef /* boot_params.sentinel */
#define PAGE_HDR            0x1f1 /* the header, up to 0x267 */
#define PAGE_SETUP_JUMP     0x200 /* hdr.jump: where loaders enter the setup program */
#define PAGE_LOADFLAGS      0x211 /* hdr.loadflags */
#define PAGE_CODE32_START   0x214 /* hdr.code32_start */
#define PAGE_HEAP_END_PTR   0x224 /* hdr.heap_end_ptr */
#define PAGE_KERNEL_ALIGN   0x230 /* hdr.kernel_alignment */
#define PAGE_E820_MAP       0x2d0 /* boot_params.e820_map */
#define PAGE_EXT_RAMDISK_IMAGE 0x0c0 /* boot_params.ext_ramdisk_image: high half */
#define PAGE_EXT_RAMDISK_SIZE  0x0c4 /* boot_params.ext_ramdisk_size: high half */
#define PAGE_EXT_CMD_LINE_PTR  0x0c8 /* boot_params.ext_cmd_line_ptr: high half */
#define PAGE_RAMDISK_IMAGE  0x218 /* hdr.ramdisk_image */
#define PAGE_RAMDISK_SIZE   0x21c /* hdr.ramdisk_size */
#define PAGE_CMD_LINE_PTR   0x228 /* hdr.cmd_line_ptr */
#define PAGE_SETUP_DATA     0x250 /* hdr.setup_data (64 bits) */
#define PAGE_BYTES          4096  /* the whole page */

/* hdr.loadflags bits. */
#define LOADFLAGS_LOADED_HIGH   0x01 /* the protected-mode part at 1 MiB or above */
#define LOADFLAGS_KASLR         0x02 /* load address randomised */
#define LOADFLAGS_KEEP_SEGMENTS 0x40 /* the 32-bit entry keeps the loader's segments */
#define LOADFLAGS_CAN_USE_HEAP  0x80 /* heap_end_ptr is valid */

/* hdr.xloadflags bits. */
#define XLOADFLAGS_KERNEL_64       0x0001 /* the 64-bit entry at 0x200 */
#define XLOADFLAGS_ABOVE_4G        0x0002 /* may be loaded above 4 GiB */
#define XLOADFLAGS_EFI_HANDOVER_32 0x0004
#define XLOADFLAGS_EFI_HANDOVER_64 0x0008

/* Fixed values of the header and the setup program. */
#define BOOT_FLAG_VALUE        0xaa55     /* hdr.boot_flag */
#define HEADER_MAGIC_VALUE     0x53726448 /* hdr.header: "HdrS" */
#define PROTOCOL_VERSION_VALUE 0x020d     /* hdr.version: 2.13 */
#define SETUP_SIGNATURE_VALUE  0x5a5aaa55 /* the setup program's last 4 bytes */

/* e820 entries. */
#define E820_ENTRY_BYTES    20    /* addr (64), size (64), type (32) */
#define E820_ENTRY_ADDR_AT  0
#define E820_ENTRY_SIZE_AT  8
#define E820_ENTRY_TYPE_AT  16
#define E820_PAGE_ENTRIES   128   /* what the page holds, whatever its count says */
#define E820_TYPE_RAM       1

/* A setup_data record: next (64), type (32), len (32), then len bytes. */
#define SETUP_DATA_NEXT_AT      0
#define SETUP_DATA_LEN_AT       12
#define SETUP_DATA_HEADER_BYTES 16
/* Records a walk of the chain follows at most (the randomiser's and the
 * entries' work-area check), so that a chain that loops back ends. */
#define SETUP_DATA_WALK_RECORDS 256

#ifdef __cplusplus
#include "boot_params.h"

#define BOOT_ASM_PAGE_OFFSET(name, field) \
    static_assert(name == offsetof(boot_params, field), #name " is not boot_params." #field)
#define BOOT_ASM_HDR_OFFSET(name, field) \
    static_assert(name == offsetof(boot_params, hdr) + offsetof(setup_header, field), \
                  #name " is not hdr." #field)
#define BOOT_ASM_VALUE(name, value) static_assert(name == (value), #name " is not " #value)

static_assert(PAGE_SCRATCH_END == offsetof(boot_params, scratch) + sizeof(boot_params::scratch),
              "PAGE_SCRATCH_END is not the end of boot_params.scratch");
BOOT_ASM_PAGE_OFFSET(PAGE_E820_ENTRIES, e820_entries);
BOOT_ASM_PAGE_OFFSET(PAGE_SENTINEL, sentinel);
BOOT_ASM_PAGE_OFFSET(PAGE_HDR, hdr);
BOOT_ASM_HDR_OFFSET(PAGE_SETUP_JUMP, jump);
BOOT_ASM_HDR_OFFSET(PAGE_LOADFLAGS, loadflags);
BOOT_ASM_HDR_OFFSET(PAGE_CODE32_START, code32_start);
BOOT_ASM_HDR_OFFSET(PAGE_HEAP_END_PTR, heap_end_ptr);
BOOT_ASM_HDR_OFFSET(PAGE_KERNEL_ALIGN, kernel_alignment);
BOOT_ASM_PAGE_OFFSET(PAGE_E820_MAP, e820_map);
BOOT_ASM_PAGE_OFFSET(PAGE_EXT_RAMDISK_IMAGE, ext_ramdisk_image);
BOOT_ASM_PAGE_OFFSET(PAGE_EXT_RAMDISK_SIZE, ext_ramdisk_size);
BOOT_ASM_PAGE_OFFSET(PAGE_EXT_CMD_LINE_PTR, ext_cmd_line_ptr);
BOOT_ASM_HDR_OFFSET(PAGE_RAMDISK_IMAGE, ramdisk_image);
BOOT_ASM_HDR_OFFSET(PAGE_RAMDISK_SIZE, ramdisk_size);
BOOT_ASM_HDR_OFFSET(PAGE_CMD_LINE_PTR, cmd_line_ptr);
BOOT_ASM_HDR_OFFSET(PAGE_SETUP_DATA, setup_data);
BOOT_ASM_VALUE(PAGE_BYTES, BOOT_PARAMS_SIZE);

BOOT_ASM_VALUE(LOADFLAGS_LOADED_HIGH, LOADED_HIGH);
BOOT_ASM_VALUE(LOADFLAGS_KASLR, KASLR_FLAG);
BOOT_ASM_VALUE(LOADFLAGS_KEEP_SEGMENTS, KEEP_SEGMENTS);
BOOT_ASM_VALUE(LOADFLAGS_CAN_USE_HEAP, CAN_USE_HEAP);
BOOT_ASM_VALUE(XLOADFLAGS_KERNEL_64, XLF_KERNEL_64);
BOOT_ASM_VALUE(XLOADFLAGS_ABOVE_4G, XLF_CAN_BE_LOADED_ABOVE_4G);
BOOT_ASM_VALUE(XLOADFLAGS_EFI_HANDOVER_32, XLF_EFI_HANDOVER_32);
BOOT_ASM_VALUE(XLOADFLAGS_EFI_HANDOVER_64, XLF_EFI_HANDOVER_64);

BOOT_ASM_VALUE(BOOT_FLAG_VALUE, BOOT_FLAG_MAGIC);
BOOT_ASM_VALUE(HEADER_MAGIC_VALUE, SETUP_HEADER_MAGIC);
BOOT_ASM_VALUE(PROTOCOL_VERSION_VALUE, BOOT_PROTOCOL_VERSION);
BOOT_ASM_VALUE(SETUP_SIGNATURE_VALUE, SETUP_SIGNATURE);

BOOT_ASM_VALUE(E820_ENTRY_BYTES, sizeof(e820_entry));
BOOT_ASM_VALUE(E820_ENTRY_ADDR_AT, offsetof(e820_entry, addr));
BOOT_ASM_VALUE(E820_ENTRY_SIZE_AT, offsetof(e820_entry, size));
BOOT_ASM_VALUE(E820_ENTRY_TYPE_AT, offsetof(e820_entry, type));
BOOT_ASM_VALUE(E820_PAGE_ENTRIES, E820_MAX_ENTRIES);
BOOT_ASM_VALUE(E820_TYPE_RAM, E820_RAM);
BOOT_ASM_VALUE(SETUP_DATA_NEXT_AT, offsetof(setup_data, next));
BOOT_ASM_VALUE(SETUP_DATA_LEN_AT, offsetof(setup_data, len));
BOOT_ASM_VALUE(SETUP_DATA_HEADER_BYTES, sizeof(setup_data));

#undef BOOT_ASM_PAGE_OFFSET
#undef BOOT_ASM_HDR_OFFSET
#undef BOOT_ASM_VALUE
#endif
