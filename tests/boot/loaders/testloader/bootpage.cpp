/*
 * Validates a kernel image's setup header, works out where and how large the image will be in
 * memory, and prepares the boot-parameters page and its e820 memory map. Nothing is kept between
 * calls: results go to the caller's structures, and a rejected image leaves the caller's layout
 * untouched. A page must go through page_init before stray bytes are added, because page_init
 * clears all of it. A map converted from Multiboot can then be shortened in place.
 */
#include "bootpage.h"

#include <stddef.h>

#include "multiboot.h"

namespace {

void fill(void* dst, uint8_t byte, uint32_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < n; ++i)
        d[i] = byte;
}

uint32_t read32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t read16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Messages for a file the loader cannot use.
constexpr const char TOO_SHORT[]     = "image shorter than its header";
constexpr const char NO_BOOT_FLAG[]  = "no boot-sector signature 0xaa55 at 0x1fe";
constexpr const char NO_HDRS[]       = "no \"HdrS\" header magic at 0x202";
constexpr const char OLD_PROTOCOL[]  = "boot protocol older than 2.13";
constexpr const char TRUNCATED[]     = "image shorter than its setup and protected-mode parts";
constexpr const char BAD_ALIGNMENT[] = "kernel_alignment is not a power of two";

} // namespace

int image_check(const uint8_t* file, uint32_t size, image_layout* out, const char** why)
{
    if (size < SETUP_HEADER_END) {
        *why = TOO_SHORT;
        return -1;
    }
    const uint8_t* h = file + SETUP_HEADER_OFFSET;
    const setup_header* hdr = reinterpret_cast<const setup_header*>(h);
    if (read16(h + offsetof(setup_header, boot_flag)) != BOOT_FLAG_MAGIC) {
        *why = NO_BOOT_FLAG;
        return -1;
    }
    if (read32(h + offsetof(setup_header, header)) != SETUP_HEADER_MAGIC) {
        *why = NO_HDRS;
        return -1;
    }
    image_layout l;
    l.version = read16(h + offsetof(setup_header, version));
    if (l.version < BOOT_PROTOCOL_VERSION) {
        *why = OLD_PROTOCOL;
        return -1;
    }
    // A count of 0 stands for 4, so the setup part is then (4 + 1) * 512 = 2560 bytes.
    uint32_t sects = hdr->setup_sects ? hdr->setup_sects : 4;
    l.setup_size = (sects + 1) * SECTOR_SIZE;
    uint32_t syssize = read32(h + offsetof(setup_header, syssize));
    // Bounding syssize first keeps the multiplication by 16 below from overflowing 32 bits.
    if (syssize > (size >> 4)) {
        *why = TRUNCATED;
        return -1;
    }
    l.pm_size = syssize * 16;
    // Subtracting only after setup_size is known to fit avoids a wrapped sum of the two parts.
    if (l.setup_size > size || l.pm_size > size - l.setup_size) {
        *why = TRUNCATED;
        return -1;
    }
    l.init_size = read32(h + offsetof(setup_header, init_size));
    l.loaded_size = loaded_footprint(l.pm_size, l.init_size);
    l.kernel_alignment = read32(h + offsetof(setup_header, kernel_alignment));
    if (l.kernel_alignment == 0 || (l.kernel_alignment & (l.kernel_alignment - 1))) {
        *why = BAD_ALIGNMENT;
        return -1;
    }
    l.xloadflags = read16(h + offsetof(setup_header, xloadflags));
    l.cmdline_size = read32(h + offsetof(setup_header, cmdline_size));
    *out = l;
    return 0;
}

uint32_t loaded_footprint(uint32_t pm_size, uint32_t init_size)
{
    // The sum is 64 bits wide, so a large pm_size cannot wrap and look smaller than init_size.
    uint64_t used = (uint64_t)pm_size + ENTRY_WORK_AREA;
    return used < init_size ? (uint32_t)used : init_size;
}

uint64_t image_target(uint64_t load, uint32_t align)
{
    uint64_t mask = (uint64_t)align - 1;
    // Needs a power of two: load 0x1234567 with align 0x200000 gives 0x1400000.
    uint64_t t = (load + mask) & ~mask;
    return t < TARGET_FLOOR ? TARGET_FLOOR : t;
}

void page_init(boot_params* bp, const uint8_t* file)
{
    fill(bp, 0, sizeof *bp);
    auto* dst = reinterpret_cast<uint8_t*>(&bp->hdr);
    for (uint32_t i = 0; i < SETUP_HEADER_SIZE; ++i)
        dst[i] = file[SETUP_HEADER_OFFSET + i];
}

void page_add_stray_bytes(boot_params* bp)
{
    auto* page = reinterpret_cast<uint8_t*>(bp);
    for (const page_region& r : STRAY_REGIONS)
        fill(page + r.offset, STRAY_BYTE, r.length);
    // Must follow the loop, whose region {0x1eb, 6} runs up to the header and would leave
    // STRAY_BYTE in these two bytes.
    bp->sentinel = 0xff;
    bp->pad6[0] = 0xff;
}

int e820_from_multiboot(const uint8_t* mmap, uint32_t mmap_length, e820_entry* out, int max)
{
    int n = 0;
    uint32_t off = 0;
    while (off < mmap_length) {
        // A whole entry must remain, which also keeps mmap_length - off - 4 below from wrapping.
        if (mmap_length - off < sizeof(multiboot_mmap_entry))
            return -1;
        const auto* m = reinterpret_cast<const multiboot_mmap_entry*>(mmap + off);
        // The size field does not count its own 4 bytes: an entry that says 20 advances off by 24.
        if (m->size < sizeof(multiboot_mmap_entry) - 4 || m->size > mmap_length - off - 4)
            return -1;
        // A full table is no error; the remaining entries are dropped.
        if (n == max)
            break;
        out[n].addr = m->addr;
        out[n].size = m->len;
        out[n].type = m->type;
        ++n;
        off += m->size + 4;
    }
    return n;
}

int e820_end_ram_at(e820_entry* map, int n, uint64_t end)
{
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        e820_entry e = map[i];
        if (e.type == E820_RAM) {
            if (e.addr >= end)
                continue;
            // Compared by subtraction because addr + size could wrap. The entries kept move down
            // in place, and kept never passes i.
            if (e.size > end - e.addr)
                e.size = end - e.addr;
        }
        map[kept++] = e;
    }
    return kept;
}
