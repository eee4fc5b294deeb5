// Load-address randomisation.
//
// Collect every 2 MiB-aligned address, from the default output up to 1 GiB,
// at which the whole kernel fits in one usable RAM entry of the memory map
// without overlapping anything still in use; hash the build banner, the page
// and a processor (or timer) value into a random number; pick one candidate.
// Everything is static: no allocation, fixed tables.
#include "load_address.h"

#include "cmdline.h"
#include "console.h"
#include "cpu_features.h"
#include "hw/cpu.h"
#include "hw/image_memory.h"
#include "hw/io.h"

#ifndef OVRIN_BUILD_BANNER
#define OVRIN_BUILD_BANNER "Ovrin version 0.1.0 (ovrin@ovrin-build) (gcc version " __VERSION__ ") #1"
#endif

const char build_banner[] = OVRIN_BUILD_BANNER;
const size_t build_banner_size = sizeof(build_banner);

struct avoid_region avoid_regions[AVOID_COUNT];
struct avoid_region page_table_ranges[PAGE_TABLE_RANGE_LIMIT];
uint32_t page_table_range_count;
uint64_t slot_list[SLOT_LIMIT];
uint64_t slot_count;

namespace {

const char msg_disabled[]  = "KASLR disabled by cmdline...\n";
const char msg_no_slot[]   = "KASLR could not find suitable E820 region...\n";
const char msg_using[]     = "KASLR using";
const char msg_rdrand[]    = " RDRAND";
const char msg_rdtsc[]     = " RDTSC";
const char msg_i8254[]     = " i8254";
const char msg_using_end[] = "...\n";

const char nokaslr_flag[] = "nokaslr";

constexpr uint64_t PAGE_SIZE = 0x1000;

uint64_t round_up(uint64_t value, uint64_t align)
{
    return (value + align - 1) & ~(align - 1);
}

// [s, s + z) against [cand, cand + len), unsigned 64-bit as written.
bool ranges_overlap(uint64_t s, uint64_t z, uint64_t cand, uint64_t len)
{
    return s < cand + len && s + z > cand;
}

uint64_t str_size(const char* s)
{
    uint64_t n = 0;
    while (s[n])
        ++n;
    return n + 1;
}

// The page holds 128 entries, whatever its count says.
uint32_t e820_count(const struct boot_params* bp)
{
    return bp->e820_entries < E820_MAX_ENTRIES ? bp->e820_entries : E820_MAX_ENTRIES;
}

// ---------------------------------------------------------------------------
// Page tables in force. On the 32-bit path they are the image's own (already
// inside the image's region); on the 64-bit and EFI paths they are the
// loader's or the firmware's and may lie anywhere. A 64-bit loader need only
// map the image, the page with what it points to, and the region the output
// may be placed in, so a table is read only where that mapping is promised:
// usable RAM from the default output up to 1 GiB, where every candidate
// lies. A table below the output is neither readable for sure nor in any
// candidate's way; tables found elsewhere are recorded unread.

constexpr uint64_t PTE_PRESENT   = 1u << 0;
constexpr uint64_t PTE_LARGE     = 1u << 7;
constexpr uint64_t PTE_ADDR_MASK = 0x000ffffffffff000ull;
constexpr uint64_t CR4_LA57      = 1u << 12;
constexpr uint32_t PTE_PER_TABLE = 512;

void page_table_note(uint64_t page)
{
    if (page >= SLOT_UPPER_LIMIT)
        return; // no candidate reaches above 1 GiB
    uint64_t end = page + PAGE_SIZE;
    // Already covered, or touching a range: widen it.
    for (uint32_t i = 0; i < page_table_range_count; ++i) {
        struct avoid_region& r = page_table_ranges[i];
        if (page >= r.start && end <= r.start + r.size)
            return;
        if (end == r.start) {
            r.start = page;
            r.size += PAGE_SIZE;
            return;
        }
        if (page == r.start + r.size) {
            r.size += PAGE_SIZE;
            return;
        }
    }
    if (page_table_range_count < PAGE_TABLE_RANGE_LIMIT) {
        page_table_ranges[page_table_range_count++] = {page, PAGE_SIZE};
        return;
    }
    // Full: stretch the nearest range over the page. It avoids more than
    // needed, never less.
    uint32_t best = 0;
    uint64_t best_gap = ~0ull;
    for (uint32_t i = 0; i < page_table_range_count; ++i) {
        const struct avoid_region& r = page_table_ranges[i];
        uint64_t gap = page < r.start ? r.start - end : page - (r.start + r.size);
        if (gap < best_gap) {
            best_gap = gap;
            best = i;
        }
    }
    struct avoid_region& r = page_table_ranges[best];
    uint64_t start = page < r.start ? page : r.start;
    uint64_t stop = end > r.start + r.size ? end : r.start + r.size;
    r = {start, stop - start};
}

// The lowest address a table may be read at: the default output.
uint64_t tables_readable_from;

bool table_readable(const struct boot_params* bp, uint64_t table)
{
    if (table < tables_readable_from || table + PAGE_SIZE > SLOT_UPPER_LIMIT)
        return false;
    const uint32_t n = e820_count(bp);
    for (uint32_t i = 0; i < n; ++i) {
        const struct e820_entry& e = bp->e820_map[i];
        if (e.type == E820_RAM && table >= e.addr && table + PAGE_SIZE <= e.addr + e.size)
            return true;
    }
    return false;
}

// level 1 is a table of 4 KiB pages, 2 a page directory, 3 a directory of
// directories, 4 (and 5 with 5-level paging) the levels above.
void page_tables_walk(const struct boot_params* bp, uint64_t table, int level)
{
    if (level < 2 || !table_readable(bp, table))
        return;
    const volatile uint64_t* entries = (const volatile uint64_t*)(uintptr_t)table;
    for (uint32_t i = 0; i < PTE_PER_TABLE; ++i) {
        uint64_t e = entries[i];
        if (!(e & PTE_PRESENT))
            continue;
        if ((level == 2 || level == 3) && (e & PTE_LARGE))
            continue; // a 2 MiB or 1 GiB page, not a table
        uint64_t child = e & PTE_ADDR_MASK;
        page_table_note(child);
        page_tables_walk(bp, child, level - 1);
    }
}

void page_tables_collect(const struct boot_params* bp, uint64_t output)
{
    page_table_range_count = 0;
    tables_readable_from = output;
    uint64_t top = read_cr3() & PTE_ADDR_MASK;
    int levels = (read_cr4() & CR4_LA57) ? 5 : 4;
    page_table_note(top);
    page_tables_walk(bp, top, levels);
}

// ---------------------------------------------------------------------------
// The setup_data chain. The page's format promises a finite chain of records
// in memory the loader mapped; a loader that breaks the promise (a record
// pointing back into the chain, a pointer to the top of the address space)
// must not hang or crash the boot. The walk ends at a null `next`, after
// SETUP_DATA_WALK_LIMIT records, or before an address that cannot hold a
// record: its 16-byte header or its data would run past the top of what the
// page tables in force are known to map.

constexpr uint64_t CANONICAL_LOW_HALF_4LEVEL = 1ull << 47;
constexpr uint64_t CANONICAL_LOW_HALF_5LEVEL = 1ull << 56;
constexpr uint64_t OWN_MAP_END               = 0x100000000ull; // boot32_entry maps 0-4 GiB

// The end of the addresses a record may lie at: the 32-bit entry's own map
// covers 0-4 GiB; a loader's or firmware's map is only known to stay in the
// lower canonical half.
uint64_t setup_data_limit(void)
{
    if ((read_cr3() & PTE_ADDR_MASK) == image_page_tables())
        return OWN_MAP_END;
    return (read_cr4() & CR4_LA57) ? CANONICAL_LOW_HALF_5LEVEL : CANONICAL_LOW_HALF_4LEVEL;
}

// How many records of the chain the randomiser follows.
uint32_t setup_data_records_to_walk(const struct boot_params* bp)
{
    const uint64_t limit = setup_data_limit();
    const uint64_t header = sizeof(struct setup_data);
    uint32_t n = 0;
    for (uint64_t at = bp->hdr.setup_data; at && n < SETUP_DATA_WALK_LIMIT; ++n) {
        if (at > limit - header)
            break;
        const struct setup_data* rec = (const struct setup_data*)(uintptr_t)at;
        if (rec->len > limit - header - at)
            break;
        at = rec->next;
    }
    return n;
}

} // namespace

uint32_t setup_data_walk_count;

// ---------------------------------------------------------------------------

void avoid_regions_init(const struct boot_params* bp, const uint8_t* input, uint64_t input_size,
                        uint64_t output, uint64_t image_size)
{
    const uint64_t in = (uint64_t)(uintptr_t)input;

    uint64_t zone = (image_size >> 12) + OVERLAP_ZONE_EXTRA;
    avoid_regions[AVOID_OVERLAP_ZONE] = {in + input_size - zone, zone};

    avoid_regions[AVOID_INITRD] = {boot_ramdisk_address(bp), boot_ramdisk_size(bp)};

    uint64_t cmdline = boot_cmdline_address(bp);
    avoid_regions[AVOID_CMDLINE] = {cmdline, cmdline ? str_size((const char*)(uintptr_t)cmdline) : 0};

    avoid_regions[AVOID_HEAP] = {(uint64_t)(uintptr_t)boot_heap_start, BOOT_HEAP_SIZE};
    avoid_regions[AVOID_STACK] = {(uint64_t)(uintptr_t)boot_heap_end, BOOT_STACK_SIZE};

    avoid_regions[AVOID_BOOT_PARAMS] = {(uint64_t)(uintptr_t)bp, BOOT_PARAMS_SIZE};

    // Everything after the compressed payload is still running: code,
    // read-only data, the offset table, heap, stack, variables, page tables.
    uint64_t code = in + input_size;
    uint64_t end = image_memory_end();
    avoid_regions[AVOID_IMAGE] = {code, end > code ? end - code : 0};

    const struct efi_info& efi = bp->efi_info;
    if (efi.efi_loader_signature == EFI64_LOADER_SIGNATURE)
        avoid_regions[AVOID_EFI_MEMMAP] = {((uint64_t)efi.efi_memmap_hi << 32) | efi.efi_memmap,
                                           efi.efi_memmap_size};
    else
        avoid_regions[AVOID_EFI_MEMMAP] = {0, 0};

    page_tables_collect(bp, output);
    setup_data_walk_count = setup_data_records_to_walk(bp);
}

bool overlaps_avoided(const struct boot_params* bp, uint64_t cand, uint64_t image_size)
{
    for (const struct avoid_region& r : avoid_regions)
        if (ranges_overlap(r.start, r.size, cand, image_size))
            return true;
    for (uint32_t i = 0; i < page_table_range_count; ++i)
        if (ranges_overlap(page_table_ranges[i].start, page_table_ranges[i].size, cand, image_size))
            return true;
    uint64_t at = bp->hdr.setup_data;
    for (uint32_t n = 0; n < setup_data_walk_count; ++n) {
        const struct setup_data* rec = (const struct setup_data*)(uintptr_t)at;
        if (ranges_overlap(at, sizeof(struct setup_data) + (uint64_t)rec->len, cand, image_size))
            return true;
        at = rec->next;
    }
    return false;
}

void slots_add_e820_entry(const struct boot_params* bp, const struct e820_entry* entry,
                          uint64_t lowest, uint64_t image_size)
{
    if (entry->type != E820_RAM)
        return;
    if (entry->addr > SLOT_UPPER_LIMIT - 1)
        return;
    uint64_t end = entry->addr + entry->size;
    if (lowest > end)
        return;
    uint64_t start = round_up(entry->addr > lowest ? entry->addr : lowest, SLOT_ALIGN);
    if (end < start)
        return;
    uint64_t limit = end <= SLOT_UPPER_LIMIT ? end : SLOT_UPPER_LIMIT;

    for (uint64_t cand = start; cand >= start && cand + image_size <= limit; cand += SLOT_ALIGN) {
        if (cand + image_size < cand)
            break; // the image would wrap past 2^64
        if (!overlaps_avoided(bp, cand, image_size) && slot_count < SLOT_LIMIT)
            slot_list[slot_count++] = cand;
    }
}

// ---------------------------------------------------------------------------
// Entropy.

uint64_t entropy_fold(uint64_t hash, const void* data, size_t bytes)
{
    const uint8_t* p = (const uint8_t*)data;
    for (size_t w = 0; w < bytes / 8; ++w) {
        uint64_t word = 0;
        for (int b = 7; b >= 0; --b)
            word = (word << 8) | p[w * 8 + b];
        hash = ((hash >> 7) | (hash << 57)) ^ word;
    }
    return hash;
}

uint64_t entropy_mix(uint64_t hash)
{
    unsigned __int128 product = (unsigned __int128)hash * ENTROPY_MULTIPLIER;
    return (uint64_t)product + (uint64_t)(product >> 64);
}

namespace {
constexpr uint16_t PIT_COUNTER0   = 0x40;
constexpr uint16_t PIT_CONTROL    = 0x43;
constexpr uint8_t  PIT_READ_BACK0 = 0xc2; // latch count and status of counter 0
constexpr uint8_t  PIT_NULL_COUNT = 0x40;
// A null count clears within one timer clock; a port that never answers
// (reads of all ones) must not hold the boot for ever.
constexpr int      PIT_READ_ATTEMPTS = 1000;
} // namespace

uint16_t i8254_read_counter(void)
{
    uint8_t low = 0, high = 0;
    for (int attempt = 0; attempt < PIT_READ_ATTEMPTS; ++attempt) {
        outb(PIT_READ_BACK0, PIT_CONTROL);
        uint8_t status = inb(PIT_COUNTER0);
        low = inb(PIT_COUNTER0);
        high = inb(PIT_COUNTER0);
        if (!(status & PIT_NULL_COUNT))
            break;
    }
    return (uint16_t)(high << 8 | low);
}

uint64_t random_value(const struct boot_params* bp)
{
    uint64_t hash = entropy_fold(0, build_banner, build_banner_size);
    hash = entropy_fold(hash, bp, BOOT_PARAMS_SIZE);

    console_write(msg_using);
    bool mixed = false;
    if (cpu_has_feature(FEATURE_RDRAND)) {
        console_write(msg_rdrand);
        for (int i = 0; i < RDRAND_ATTEMPTS; ++i) {
            uint64_t value;
            if (rdrand64(&value)) {
                hash ^= value;
                mixed = true;
                break;
            }
        }
    }
    if (cpu_has_feature(FEATURE_TSC)) {
        console_write(msg_rdtsc);
        hash ^= rdtsc();
        mixed = true;
    }
    if (!mixed) {
        console_write(msg_i8254);
        hash ^= i8254_read_counter();
    }
    hash = entropy_mix(hash);
    console_write(msg_using_end);
    return hash;
}

// ---------------------------------------------------------------------------

uint64_t choose_load_address(struct boot_params* bp, const uint8_t* input, uint64_t input_size,
                             uint64_t output, uint64_t image_size)
{
    if (cmdline_option_present(nokaslr_flag) > 0) {
        console_write(msg_disabled);
        return output;
    }
    bp->hdr.loadflags |= KASLR_FLAG;

    avoid_regions_init(bp, input, input_size, output, image_size);

    const uint64_t lowest = round_up(output, SLOT_ALIGN);
    const uint32_t n = e820_count(bp);
    for (uint32_t i = 0; i < n; ++i)
        slots_add_e820_entry(bp, &bp->e820_map[i], lowest, image_size);

    if (slot_count == 0) {
        console_write(msg_no_slot);
        return output;
    }
    uint64_t slot = slot_list[random_value(bp) % slot_count];
    if (slot == 0) {
        console_write(msg_no_slot);
        return output;
    }
    return slot > output ? slot : output;
}
