// The records a Multiboot (version 1) boot loader hands to the kernel it
// starts: the information block whose address arrives in EBX, its module
// list and its memory map. QEMU's -kernel option fills them for a 32-bit
// ELF that carries the Multiboot header.
#pragma once

#include <stdint.h>

constexpr uint32_t MULTIBOOT_HEADER_MAGIC = 0x1badb002; // in the kernel file
constexpr uint32_t MULTIBOOT_BOOT_MAGIC   = 0x2badb002; // in EAX at entry

// multiboot_info.flags: which fields are valid.
constexpr uint32_t MB_INFO_MEMORY  = 1u << 0;
constexpr uint32_t MB_INFO_CMDLINE = 1u << 2;
constexpr uint32_t MB_INFO_MODS    = 1u << 3;
constexpr uint32_t MB_INFO_MMAP    = 1u << 6;

struct __attribute__((packed)) multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;   // KiB below 1 MiB
    uint32_t mem_upper;   // KiB above 1 MiB
    uint32_t boot_device;
    uint32_t cmdline;     // address of a NUL-terminated string
    uint32_t mods_count;
    uint32_t mods_addr;   // address of mods_count multiboot_module records
    uint32_t syms[4];
    uint32_t mmap_length; // bytes of memory map
    uint32_t mmap_addr;
};

struct __attribute__((packed)) multiboot_module {
    uint32_t mod_start;   // first byte
    uint32_t mod_end;     // first byte after it
    uint32_t string;      // the module's command string
    uint32_t reserved;
};

// One memory-map entry; `size` counts the bytes after itself, so the next
// entry starts size + 4 bytes further.
struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size;
    uint64_t addr;
    uint64_t len;
    uint32_t type;        // 1 usable RAM, other values as the e820 types
};

static_assert(sizeof(multiboot_info) == 52, "multiboot_info up to mmap_addr is 52 bytes");
static_assert(sizeof(multiboot_module) == 16, "a module record is 16 bytes");
static_assert(sizeof(multiboot_mmap_entry) == 24, "a memory-map entry is 24 bytes");
