// Load-address randomisation: before the kernel is unpacked, pick a random
// 2 MiB-aligned place in usable RAM below 1 GiB where the whole kernel fits
// without touching anything still in use.
//
// choose_load_address is the one entry; the steps below it are exported so
// that host tests can drive them one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_params.h"
#include "boot_params_asm.h" // SETUP_DATA_WALK_RECORDS, which the entries' check follows too
#include "decompressor.h" // boot_params_ptr, boot_heap_start/end, BOOT_HEAP_SIZE

// Returns `output` unchanged, or a 2 MiB-aligned address >= `output` at which
// `image_size` bytes of kernel fit in one usable RAM entry of the memory map.
// Sets loadflags bit 1 unless "nokaslr" is on the command line.
uint64_t choose_load_address(struct boot_params* bp, const uint8_t* input, uint64_t input_size,
                             uint64_t output, uint64_t image_size);

constexpr uint64_t SLOT_ALIGN          = 0x200000;   // 2 MiB
constexpr uint64_t SLOT_UPPER_LIMIT    = 0x40000000; // 1 GiB: candidates end at or below it
constexpr uint32_t SLOT_LIMIT          = 512;
constexpr uint64_t OVERLAP_ZONE_EXTRA  = 32786;      // added to image_size / 4096
constexpr uint64_t BOOT_STACK_SIZE     = 0x4000;
constexpr uint32_t FEATURE_TSC         = 4;
constexpr uint32_t FEATURE_RDRAND      = 158;
constexpr int      RDRAND_ATTEMPTS     = 10;
constexpr uint64_t ENTROPY_MULTIPLIER  = 0x5d6008cbf3848dd3ull;

// One range that no candidate may overlap: [start, start + size).
struct avoid_region {
    uint64_t start;
    uint64_t size;
};

// The fixed records, in the order they are tested. The first five are the
// memory the decompressor works from; the rest is what else is still alive
// when the kernel is unpacked.
enum avoid_index {
    AVOID_OVERLAP_ZONE,  // tail of the compressed payload that in-place unpacking must not overtake
    AVOID_INITRD,
    AVOID_CMDLINE,       // the command line with its NUL
    AVOID_HEAP,          // boot_heap
    AVOID_STACK,         // boot_stack, directly above the heap
    AVOID_BOOT_PARAMS,   // the boot-parameters page itself
    AVOID_IMAGE,         // the running decompressor: code, data, variables, page tables
    AVOID_EFI_MEMMAP,    // the EFI memory map that efi_info names ("EL64")
    AVOID_COUNT
};
extern struct avoid_region avoid_regions[AVOID_COUNT];

// Page-table pages of the map in force (read from CR3) that lie below the
// upper limit, kept as merged page ranges. When the list is full a page is
// folded into its nearest range, which only ever widens what is avoided.
constexpr uint32_t PAGE_TABLE_RANGE_LIMIT = 32;
extern struct avoid_region page_table_ranges[PAGE_TABLE_RANGE_LIMIT];
extern uint32_t page_table_range_count;

extern uint64_t slot_list[SLOT_LIMIT];
extern uint64_t slot_count;

// The setup_data records the randomiser follows: at most this many, and none
// whose header or data would run past the top of the memory the page tables
// in force are known to map (4 GiB on the 32-bit entry's own map, else the
// lower canonical half). A loop in the chain is thus walked a bounded number
// of times instead of for ever.
constexpr uint32_t SETUP_DATA_WALK_LIMIT = SETUP_DATA_WALK_RECORDS;
extern uint32_t setup_data_walk_count; // set by avoid_regions_init

// Fills avoid_regions, setup_data_walk_count and, from CR3, page_table_ranges
// for this boot. Page tables are read only from `output` (the default load
// address) up to 1 GiB, where a loader must map what it gives us.
void avoid_regions_init(const struct boot_params* bp, const uint8_t* input, uint64_t input_size,
                        uint64_t output, uint64_t image_size);
// True when [cand, cand + image_size) overlaps an avoided region, a
// page-table page or one of the setup_data records followed.
bool overlaps_avoided(const struct boot_params* bp, uint64_t cand, uint64_t image_size);
// Adds every acceptable candidate of one memory-map entry to slot_list.
void slots_add_e820_entry(const struct boot_params* bp, const struct e820_entry* entry,
                          uint64_t lowest, uint64_t image_size);

// Entropy: the build banner and the page, then the processor or the timer.
// Prints the "KASLR using ..." line.
uint64_t random_value(const struct boot_params* bp);
// One step of the hash over `bytes / 8` whole little-endian words of `data`.
uint64_t entropy_fold(uint64_t hash, const void* data, size_t bytes);
// Folds the 128-bit product with the multiplier back into 64 bits.
uint64_t entropy_mix(uint64_t hash);
// Counter 0 of the interval timer, by the read-back command.
uint16_t i8254_read_counter(void);

// The banner the build compiles in (text and NUL).
extern const char build_banner[];
extern const size_t build_banner_size;
