/*
 * Turns two kinds of firmware data into values a loader can use: UTF-16 load options become
 * bounded ASCII text, and a UEFI memory map yields the address of a free run of pages. The two
 * functions share no state, and the caller's text buffer is the only memory written. The map is
 * read byte by byte, so its descriptors need no alignment.
 */
#include "plan.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint32_t CONVENTIONAL = 7;  // EfiConventionalMemory

// The fields of a memory descriptor (UEFI EFI_MEMORY_DESCRIPTOR), read by
// offset: Type at 0, PhysicalStart at 8, NumberOfPages at 24.
uint32_t read32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t read64(const uint8_t* p) { return read32(p) | (uint64_t)read32(p + 4) << 32; }

} // namespace

int load_options_ascii(const uint16_t* units, uint32_t size_bytes, char* out, uint32_t cap)
{
    uint32_t n = 0;
    out[0] = 0;
    if (!units)
        return 0;
    for (uint32_t i = 0; i < size_bytes / 2 && units[i]; ++i) {
        if (n + 1 >= cap) {
            out[n] = 0;
            return -1;
        }
        uint16_t u = units[i];
        out[n++] = u == '\t' || u == '\r' || u == '\n' ? ' ' : u < 0x20 || u > 0x7e ? '?' : char(u);
    }
    out[n] = 0;
    return int(n);
}

uint64_t pick_free_run(const uint8_t* map, uint64_t map_size, uint64_t desc_size, uint64_t pages, uint64_t floor,
                       uint64_t ceiling, uint64_t avoid, uint64_t avoid_end)
{
    const uint64_t size = pages * PAGE;
    uint64_t best = 0;
    if (desc_size < 32 || pages == 0)
        return 0;
    for (uint64_t off = 0; off + desc_size <= map_size; off += desc_size) {
        const uint8_t* d = map + off;
        if (read32(d) != CONVENTIONAL)
            continue;
        uint64_t start = read64(d + 8), count = read64(d + 24);
        // A page count whose end would wrap past 64 bits is skipped, so the sum below is exact.
        if (count > (~0ull - start) / PAGE)
            continue;
        uint64_t end = start + count * PAGE;
        if (start < floor)
            start = floor;
        if (end > ceiling)
            end = ceiling;
        if (end < start || end - start < size)
            continue;
        // An end of 0x9fc00 and a size of 0x2000 give 0x9dc00, rounded down to 0x9d000.
        uint64_t at = (end - size) & ~(PAGE - 1);
        if (at < avoid_end && at + size > avoid) {  // overlaps: try below the avoided range
            // With too little room below the avoided range the descriptor is skipped; this also
            // keeps avoid - size from wrapping.
            if (avoid < start + size)
                continue;
            at = (avoid - size) & ~(PAGE - 1);
        }
        if (at >= start && at > best)
            best = at;
    }
    return best;
}
