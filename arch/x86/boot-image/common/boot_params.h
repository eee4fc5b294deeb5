// The records the boot image exchanges with loaders, firmware and the kernel:
// the boot-protocol header, the 4 KiB boot-parameters page with its screen and
// EFI blocks, e820 entries and setup_data records.
//
// One definition for every program: the 16-bit setup program, the 64-bit
// protected-mode part, the test kernel, the image builder and the host tests.
// Everything is little-endian and packed; every offset and size that loaders
// and the kernel rely on is checked below at compile time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define BOOT_PACKED __attribute__((packed))

// ---------------------------------------------------------------------------
// Boot-protocol header: file offsets 0x1f1-0x267, copied to the same offsets
// of the boot-parameters page.
struct BOOT_PACKED setup_header {
    uint8_t  setup_sects;           // 0x1f1
    uint16_t root_flags;            // 0x1f2
    uint32_t syssize;               // 0x1f4  protected-mode part in 16-byte units
    uint16_t ram_size;              // 0x1f8
    uint16_t vid_mode;              // 0x1fa
    uint16_t root_dev;              // 0x1fc
    uint16_t boot_flag;             // 0x1fe  0xaa55
    uint8_t  jump[2];               // 0x200  eb 66
    uint32_t header;                // 0x202  "HdrS"
    uint16_t version;               // 0x206  0x020d
    uint32_t realmode_swtch;        // 0x208  far pointer: offset, segment
    uint16_t start_sys_seg;         // 0x20c
    uint16_t kernel_version;        // 0x20e  version string offset - 0x200
    uint8_t  type_of_loader;        // 0x210
    uint8_t  loadflags;             // 0x211
    uint16_t setup_move_size;       // 0x212
    uint32_t code32_start;          // 0x214
    uint32_t ramdisk_image;         // 0x218
    uint32_t ramdisk_size;          // 0x21c
    uint32_t bootsect_kludge;       // 0x220
    uint16_t heap_end_ptr;          // 0x224
    uint8_t  ext_loader_ver;        // 0x226
    uint8_t  ext_loader_type;       // 0x227
    uint32_t cmd_line_ptr;          // 0x228
    uint32_t initrd_addr_max;       // 0x22c
    uint32_t kernel_alignment;      // 0x230
    uint8_t  relocatable_kernel;    // 0x234
    uint8_t  min_alignment;         // 0x235
    uint16_t xloadflags;            // 0x236
    uint32_t cmdline_size;          // 0x238
    uint32_t hardware_subarch;      // 0x23c
    uint64_t hardware_subarch_data; // 0x240
    uint32_t payload_offset;        // 0x248
    uint32_t payload_length;        // 0x24c
    uint64_t setup_data;            // 0x250
    uint64_t pref_address;          // 0x258
    uint32_t init_size;             // 0x260
    uint32_t handover_offset;       // 0x264
};

// Where the header lies in the file and in the page.
constexpr uint32_t SETUP_HEADER_OFFSET = 0x1f1;
constexpr uint32_t SETUP_HEADER_SIZE   = 0x77;
constexpr uint32_t SETUP_HEADER_END    = SETUP_HEADER_OFFSET + SETUP_HEADER_SIZE; // 0x268

// Fixed header values.
constexpr uint16_t BOOT_FLAG_MAGIC       = 0xaa55;
constexpr uint32_t SETUP_HEADER_MAGIC    = 0x53726448; // "HdrS"
constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020d;     // 2.13
constexpr uint32_t SETUP_SIGNATURE       = 0x5a5aaa55; // bytes 55 aa 5a 5a
constexpr uint32_t SECTOR_SIZE           = 512;

// loadflags bits.
constexpr uint8_t LOADED_HIGH   = 1u << 0; // protected-mode part at 1 MiB or above
constexpr uint8_t KASLR_FLAG    = 1u << 1; // load address randomised
constexpr uint8_t KEEP_SEGMENTS = 1u << 6;
constexpr uint8_t CAN_USE_HEAP  = 1u << 7;

// xloadflags bits.
constexpr uint16_t XLF_KERNEL_64              = 1u << 0;
constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1;
constexpr uint16_t XLF_EFI_HANDOVER_32        = 1u << 2;
constexpr uint16_t XLF_EFI_HANDOVER_64        = 1u << 3;

// ---------------------------------------------------------------------------
// screen_info: the first 64 bytes of the page.
struct BOOT_PACKED screen_info {
    uint8_t  orig_x;            // 0x00
    uint8_t  orig_y;            // 0x01
    uint16_t ext_mem_k;         // 0x02
    uint16_t orig_video_page;   // 0x04
    uint8_t  orig_video_mode;   // 0x06
    uint8_t  orig_video_cols;   // 0x07
    uint8_t  flags;             // 0x08
    uint8_t  unused2;           // 0x09
    uint16_t orig_video_ega_bx; // 0x0a
    uint16_t unused3;           // 0x0c
    uint8_t  orig_video_lines;  // 0x0e
    uint8_t  orig_video_isVGA;  // 0x0f
    uint16_t orig_video_points; // 0x10
    uint16_t lfb_width;         // 0x12
    uint16_t lfb_height;        // 0x14
    uint16_t lfb_depth;         // 0x16
    uint32_t lfb_base;          // 0x18
    uint32_t lfb_size;          // 0x1c
    uint16_t cl_magic;          // 0x20
    uint16_t cl_offset;         // 0x22
    uint16_t lfb_linelength;    // 0x24
    uint8_t  red_size;          // 0x26
    uint8_t  red_pos;           // 0x27
    uint8_t  green_size;        // 0x28
    uint8_t  green_pos;         // 0x29
    uint8_t  blue_size;         // 0x2a
    uint8_t  blue_pos;          // 0x2b
    uint8_t  rsvd_size;         // 0x2c
    uint8_t  rsvd_pos;          // 0x2d
    uint16_t vesapm_seg;        // 0x2e
    uint16_t vesapm_off;        // 0x30
    uint16_t pages;             // 0x32
    uint16_t vesa_attributes;   // 0x34
    uint32_t capabilities;      // 0x36
    uint8_t  reserved[6];       // 0x3a
};

constexpr uint8_t VIDEO_TYPE_VGA_TEXT = 0x01; // orig_video_isVGA: VGA-compatible text
constexpr uint8_t VIDEO_TYPE_EFI      = 0x70; // orig_video_isVGA: EFI frame buffer

// ---------------------------------------------------------------------------
// efi_info: page offset 0x1c0, written just before ExitBootServices.
struct BOOT_PACKED efi_info {
    uint32_t efi_loader_signature; // "EL64"
    uint32_t efi_systab;
    uint32_t efi_memdesc_size;
    uint32_t efi_memdesc_version;
    uint32_t efi_memmap;
    uint32_t efi_memmap_size;
    uint32_t efi_systab_hi;
    uint32_t efi_memmap_hi;
};

constexpr uint32_t EFI64_LOADER_SIGNATURE = 0x34364c45; // "EL64"
constexpr uint32_t EFI32_LOADER_SIGNATURE = 0x32334c45; // "EL32"

// ---------------------------------------------------------------------------
// e820 memory-map entry: 20 bytes.
struct BOOT_PACKED e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};

constexpr uint32_t E820_RAM          = 1;
constexpr uint32_t E820_RESERVED     = 2;
constexpr uint32_t E820_ACPI         = 3;
constexpr uint32_t E820_NVS          = 4;
constexpr uint32_t E820_UNUSABLE     = 5;
constexpr uint32_t E820_PMEM         = 7;
constexpr uint32_t E820_MAX_ENTRIES  = 128; // entries the page holds

// ---------------------------------------------------------------------------
// setup_data record: a 16-byte header followed by len payload bytes.
struct BOOT_PACKED setup_data {
    uint64_t next; // physical address of the next record, 0 ends the chain
    uint32_t type;
    uint32_t len;
    uint8_t  data[];
};

constexpr uint32_t SETUP_DATA_E820    = 1; // further e820 entries
constexpr uint32_t SETUP_DATA_PCI_ROM = 3; // a PCI option-ROM image

// The payload of a type-3 record: one PCI device's identity and location and
// a copy of its option-ROM image (setup_data.len = 48 + rom_size).
struct BOOT_PACKED pci_rom_data {
    uint16_t vendor;    // configuration-space offset 0
    uint16_t devid;     // configuration-space offset 2
    uint8_t  pad[4];
    uint64_t rom_size;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t  rom_image[];
};

// ---------------------------------------------------------------------------
// The boot-parameters page ("zero page").
struct BOOT_PACKED boot_params {
    struct screen_info screen_info;      // 0x000
    uint8_t  apm_bios_info[20];          // 0x040
    uint8_t  pad2[4];                    // 0x054
    uint64_t tboot_addr;                 // 0x058
    uint32_t ist_info[4];                // 0x060  signature, command, event, perf_level
    uint8_t  pad3[16];                   // 0x070
    uint8_t  hd0_info[16];               // 0x080
    uint8_t  hd1_info[16];               // 0x090
    uint8_t  sys_desc_table[16];         // 0x0a0  starts with its 16-bit length
    uint8_t  olpc_ofw_header[16];        // 0x0b0
    uint32_t ext_ramdisk_image;          // 0x0c0
    uint32_t ext_ramdisk_size;           // 0x0c4
    uint32_t ext_cmd_line_ptr;           // 0x0c8
    uint8_t  pad4[116];                  // 0x0cc
    uint8_t  edid_info[128];             // 0x140
    struct efi_info efi_info;            // 0x1c0
    uint32_t alt_mem_k;                  // 0x1e0
    uint32_t scratch;                    // 0x1e4
    uint8_t  e820_entries;               // 0x1e8
    uint8_t  eddbuf_entries;             // 0x1e9
    uint8_t  edd_mbr_sig_buf_entries;    // 0x1ea
    uint8_t  kbd_status;                 // 0x1eb
    uint8_t  pad5[3];                    // 0x1ec
    uint8_t  sentinel;                   // 0x1ef
    uint8_t  pad6[1];                    // 0x1f0
    struct setup_header hdr;             // 0x1f1
    uint8_t  pad7[0x290 - 0x1f1 - sizeof(struct setup_header)]; // 0x268
    uint32_t edd_mbr_sig_buffer[16];     // 0x290
    struct e820_entry e820_map[E820_MAX_ENTRIES]; // 0x2d0
    uint8_t  pad8[48];                   // 0xcd0
    uint8_t  eddbuf[6 * 82];             // 0xd00
    uint8_t  pad9[276];                  // 0xeec
};

constexpr uint32_t BOOT_PARAMS_SIZE = 4096;

// Composite values several readers form the same way.
static inline uint64_t boot_cmdline_address(const struct boot_params* bp)
{
    return ((uint64_t)bp->ext_cmd_line_ptr << 32) | bp->hdr.cmd_line_ptr;
}
static inline uint64_t boot_ramdisk_address(const struct boot_params* bp)
{
    return ((uint64_t)bp->ext_ramdisk_image << 32) | bp->hdr.ramdisk_image;
}
static inline uint64_t boot_ramdisk_size(const struct boot_params* bp)
{
    return ((uint64_t)bp->ext_ramdisk_size << 32) | bp->hdr.ramdisk_size;
}

// ---------------------------------------------------------------------------
// Layout checks. A field that drifts breaks every loader, so the build stops.
#define BOOT_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(struct type, field) == (off), #type "." #field " is not at " #off)

// Header fields are checked at their file / page offsets.
#define BOOT_CHECK_HDR(field, off) \
    static_assert(SETUP_HEADER_OFFSET + offsetof(struct setup_header, field) == (off), \
                  "hdr." #field " is not at " #off)

BOOT_CHECK_HDR(setup_sects, 0x1f1);
BOOT_CHECK_HDR(root_flags, 0x1f2);
BOOT_CHECK_HDR(syssize, 0x1f4);
BOOT_CHECK_HDR(ram_size, 0x1f8);
BOOT_CHECK_HDR(vid_mode, 0x1fa);
BOOT_CHECK_HDR(root_dev, 0x1fc);
BOOT_CHECK_HDR(boot_flag, 0x1fe);
BOOT_CHECK_HDR(jump, 0x200);
BOOT_CHECK_HDR(header, 0x202);
BOOT_CHECK_HDR(version, 0x206);
BOOT_CHECK_HDR(realmode_swtch, 0x208);
BOOT_CHECK_HDR(start_sys_seg, 0x20c);
BOOT_CHECK_HDR(kernel_version, 0x20e);
BOOT_CHECK_HDR(type_of_loader, 0x210);
BOOT_CHECK_HDR(loadflags, 0x211);
BOOT_CHECK_HDR(setup_move_size, 0x212);
BOOT_CHECK_HDR(code32_start, 0x214);
BOOT_CHECK_HDR(ramdisk_image, 0x218);
BOOT_CHECK_HDR(ramdisk_size, 0x21c);
BOOT_CHECK_HDR(bootsect_kludge, 0x220);
BOOT_CHECK_HDR(heap_end_ptr, 0x224);
BOOT_CHECK_HDR(ext_loader_ver, 0x226);
BOOT_CHECK_HDR(ext_loader_type, 0x227);
BOOT_CHECK_HDR(cmd_line_ptr, 0x228);
BOOT_CHECK_HDR(initrd_addr_max, 0x22c);
BOOT_CHECK_HDR(kernel_alignment, 0x230);
BOOT_CHECK_HDR(relocatable_kernel, 0x234);
BOOT_CHECK_HDR(min_alignment, 0x235);
BOOT_CHECK_HDR(xloadflags, 0x236);
BOOT_CHECK_HDR(cmdline_size, 0x238);
BOOT_CHECK_HDR(hardware_subarch, 0x23c);
BOOT_CHECK_HDR(hardware_subarch_data, 0x240);
BOOT_CHECK_HDR(payload_offset, 0x248);
BOOT_CHECK_HDR(payload_length, 0x24c);
BOOT_CHECK_HDR(setup_data, 0x250);
BOOT_CHECK_HDR(pref_address, 0x258);
BOOT_CHECK_HDR(init_size, 0x260);
BOOT_CHECK_HDR(handover_offset, 0x264);
static_assert(sizeof(struct setup_header) == SETUP_HEADER_SIZE, "setup_header is 0x77 bytes");

BOOT_CHECK_OFFSET(screen_info, orig_x, 0x00);
BOOT_CHECK_OFFSET(screen_info, orig_y, 0x01);
BOOT_CHECK_OFFSET(screen_info, ext_mem_k, 0x02);
BOOT_CHECK_OFFSET(screen_info, orig_video_page, 0x04);
BOOT_CHECK_OFFSET(screen_info, orig_video_mode, 0x06);
BOOT_CHECK_OFFSET(screen_info, orig_video_cols, 0x07);
BOOT_CHECK_OFFSET(screen_info, flags, 0x08);
BOOT_CHECK_OFFSET(screen_info, orig_video_ega_bx, 0x0a);
BOOT_CHECK_OFFSET(screen_info, orig_video_lines, 0x0e);
BOOT_CHECK_OFFSET(screen_info, orig_video_isVGA, 0x0f);
BOOT_CHECK_OFFSET(screen_info, orig_video_points, 0x10);
BOOT_CHECK_OFFSET(screen_info, lfb_width, 0x12);
BOOT_CHECK_OFFSET(screen_info, lfb_height, 0x14);
BOOT_CHECK_OFFSET(screen_info, lfb_depth, 0x16);
BOOT_CHECK_OFFSET(screen_info, lfb_base, 0x18);
BOOT_CHECK_OFFSET(screen_info, lfb_size, 0x1c);
BOOT_CHECK_OFFSET(screen_info, cl_magic, 0x20);
BOOT_CHECK_OFFSET(screen_info, cl_offset, 0x22);
BOOT_CHECK_OFFSET(screen_info, lfb_linelength, 0x24);
BOOT_CHECK_OFFSET(screen_info, red_size, 0x26);
BOOT_CHECK_OFFSET(screen_info, red_pos, 0x27);
BOOT_CHECK_OFFSET(screen_info, green_size, 0x28);
BOOT_CHECK_OFFSET(screen_info, green_pos, 0x29);
BOOT_CHECK_OFFSET(screen_info, blue_size, 0x2a);
BOOT_CHECK_OFFSET(screen_info, blue_pos, 0x2b);
BOOT_CHECK_OFFSET(screen_info, rsvd_size, 0x2c);
BOOT_CHECK_OFFSET(screen_info, rsvd_pos, 0x2d);
BOOT_CHECK_OFFSET(screen_info, vesapm_seg, 0x2e);
BOOT_CHECK_OFFSET(screen_info, vesapm_off, 0x30);
BOOT_CHECK_OFFSET(screen_info, pages, 0x32);
BOOT_CHECK_OFFSET(screen_info, vesa_attributes, 0x34);
BOOT_CHECK_OFFSET(screen_info, capabilities, 0x36);
static_assert(sizeof(struct screen_info) == 64, "screen_info is 64 bytes");

BOOT_CHECK_OFFSET(efi_info, efi_loader_signature, 0x00);
BOOT_CHECK_OFFSET(efi_info, efi_systab, 0x04);
BOOT_CHECK_OFFSET(efi_info, efi_memdesc_size, 0x08);
BOOT_CHECK_OFFSET(efi_info, efi_memdesc_version, 0x0c);
BOOT_CHECK_OFFSET(efi_info, efi_memmap, 0x10);
BOOT_CHECK_OFFSET(efi_info, efi_memmap_size, 0x14);
BOOT_CHECK_OFFSET(efi_info, efi_systab_hi, 0x18);
BOOT_CHECK_OFFSET(efi_info, efi_memmap_hi, 0x1c);
static_assert(sizeof(struct efi_info) == 32, "efi_info is 32 bytes");

BOOT_CHECK_OFFSET(e820_entry, addr, 0);
BOOT_CHECK_OFFSET(e820_entry, size, 8);
BOOT_CHECK_OFFSET(e820_entry, type, 16);
static_assert(sizeof(struct e820_entry) == 20, "e820_entry is 20 bytes");

BOOT_CHECK_OFFSET(setup_data, next, 0);
BOOT_CHECK_OFFSET(setup_data, type, 8);
BOOT_CHECK_OFFSET(setup_data, len, 12);
BOOT_CHECK_OFFSET(setup_data, data, 16);
static_assert(sizeof(struct setup_data) == 16, "setup_data header is 16 bytes");

// pci_rom_data offsets as record offsets (after the 16-byte header).
#define BOOT_CHECK_ROM(field, off) \
    static_assert(sizeof(struct setup_data) + offsetof(struct pci_rom_data, field) == (off), \
                  "pci_rom_record." #field " is not at " #off)
BOOT_CHECK_ROM(vendor, 16);
BOOT_CHECK_ROM(devid, 18);
BOOT_CHECK_ROM(rom_size, 24);
BOOT_CHECK_ROM(segment, 32);
BOOT_CHECK_ROM(bus, 40);
BOOT_CHECK_ROM(device, 48);
BOOT_CHECK_ROM(function, 56);
BOOT_CHECK_ROM(rom_image, 64);
static_assert(sizeof(struct pci_rom_data) == 48, "pci_rom_data is 48 bytes before the image");

BOOT_CHECK_OFFSET(boot_params, screen_info, 0x000);
BOOT_CHECK_OFFSET(boot_params, apm_bios_info, 0x040);
BOOT_CHECK_OFFSET(boot_params, tboot_addr, 0x058);
BOOT_CHECK_OFFSET(boot_params, ist_info, 0x060);
BOOT_CHECK_OFFSET(boot_params, hd0_info, 0x080);
BOOT_CHECK_OFFSET(boot_params, hd1_info, 0x090);
BOOT_CHECK_OFFSET(boot_params, sys_desc_table, 0x0a0);
BOOT_CHECK_OFFSET(boot_params, olpc_ofw_header, 0x0b0);
BOOT_CHECK_OFFSET(boot_params, ext_ramdisk_image, 0x0c0);
BOOT_CHECK_OFFSET(boot_params, ext_ramdisk_size, 0x0c4);
BOOT_CHECK_OFFSET(boot_params, ext_cmd_line_ptr, 0x0c8);
BOOT_CHECK_OFFSET(boot_params, edid_info, 0x140);
BOOT_CHECK_OFFSET(boot_params, efi_info, 0x1c0);
BOOT_CHECK_OFFSET(boot_params, alt_mem_k, 0x1e0);
BOOT_CHECK_OFFSET(boot_params, scratch, 0x1e4);
BOOT_CHECK_OFFSET(boot_params, e820_entries, 0x1e8);
BOOT_CHECK_OFFSET(boot_params, eddbuf_entries, 0x1e9);
BOOT_CHECK_OFFSET(boot_params, edd_mbr_sig_buf_entries, 0x1ea);
BOOT_CHECK_OFFSET(boot_params, kbd_status, 0x1eb);
BOOT_CHECK_OFFSET(boot_params, sentinel, 0x1ef);
BOOT_CHECK_OFFSET(boot_params, hdr, 0x1f1);
BOOT_CHECK_OFFSET(boot_params, edd_mbr_sig_buffer, 0x290);
BOOT_CHECK_OFFSET(boot_params, e820_map, 0x2d0);
BOOT_CHECK_OFFSET(boot_params, eddbuf, 0xd00);
static_assert(offsetof(struct boot_params, pad9) == 0xeec, "end-of-page padding is at 0xeec");
static_assert(sizeof(struct boot_params) == BOOT_PARAMS_SIZE, "boot_params is one 4 KiB page");
