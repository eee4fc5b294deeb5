// What the test loader reads from the image file and how it fills the
// boot-parameters page for the 32-bit and 64-bit entries.
#pragma once

#include <stdint.h>

#include "boot_params.h"

struct image_layout {
    uint32_t setup_size;        // (setup_sects + 1) * 512: the setup part
    uint32_t pm_size;           // syssize * 16: the protected-mode part
    uint32_t init_size;         // memory the image needs from its target
    uint32_t loaded_size;       // memory it uses from its load address (loaded_footprint)
    uint32_t kernel_alignment;  // the header's value
    uint32_t cmdline_size;      // longest command line, without its NUL
    uint16_t version;
    uint16_t xloadflags;
};

// What the image uses at its load address before it has copied itself to
// its target: the protected-mode part's bytes and, behind them, the area
// the 32-bit entry's stack lies in (the heap, stack and variables, about
// 0x20000 bytes in this image; 1 MiB allowed), but never more than
// init_size. A loader that reserved init_size from the load address could
// not place a kernel of real size low.
constexpr uint32_t ENTRY_WORK_AREA = 0x100000;
uint32_t loaded_footprint(uint32_t pm_size, uint32_t init_size);

// Checks the header of an image file of `size` bytes. Returns 0 and the
// layout, or -1 with *why naming the fault.
int image_check(const uint8_t* file, uint32_t size, image_layout* out, const char** why);

// The target address both entries derive from the load address and the
// alignment: load rounded up to align, but not below 16 MiB.
uint64_t image_target(uint64_t load, uint32_t align);

constexpr uint64_t TARGET_FLOOR = 0x1000000;

// A zeroed page with the file's header (0x1f1 up to 0x268) copied in, as a
// careful loader builds it: `sentinel` stays 0.
void page_init(struct boot_params* bp, const uint8_t* file);

// What a careless loader leaves: `sentinel` and the byte after it 0xff, and
// STRAY_BYTE in every region outside the header and the fields a loader
// fills (the ones the decompressor's scrub clears).
constexpr uint8_t STRAY_BYTE = 0x5a;
void page_add_stray_bytes(struct boot_params* bp);

// The regions page_add_stray_bytes fills: [offset, offset + length).
struct page_region { uint32_t offset, length; };
constexpr page_region STRAY_REGIONS[] = {
    {0x0c0, 0x100}, {0x1eb, 6}, {0x268, 0x28}, {0xcd0, 0x30}, {0xeec, 0x114},
};

// Copies the Multiboot memory map (mmap_length bytes) into e820 entries, at
// most max. Returns the number of entries, or -1 when the map is malformed.
int e820_from_multiboot(const uint8_t* mmap, uint32_t mmap_length, struct e820_entry* out, int max);

// Ends the usable RAM of the map (n entries) at `end`: usable entries that
// start at or above it are dropped, one that runs past it is cut there; the
// other types stay. Returns the new number of entries.
int e820_end_ram_at(struct e820_entry* map, int n, uint64_t end);
