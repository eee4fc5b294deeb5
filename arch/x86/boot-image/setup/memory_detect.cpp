// What the BIOS says about memory (E820h map, E801h and 88h sizes) and the
// start of its system configuration table, kept in boot_params for the
// kernel and the load-address randomiser.
#include "bios.h"
#include "hw/far.h"
#include "printf.h"
#include "setup.h"
#include "seg_routines.h"

namespace {

// The BIOS writes each map entry here; never cleared between calls.
struct e820_entry e820_scratch;

void copy_bytes(void* dst, const void* src, uint32_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    while (n--)
        *d++ = *s++;
}

// Method 1: the E820h map. Returns the number of entries stored.
int detect_e820(void)
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.eax = SYSTEM_E820;
    in.ecx = sizeof(struct e820_entry);
    in.edx = SMAP_SIGNATURE;
    in.edi = setup_offset(&e820_scratch);
    in.ebx = 0;

    int count = 0;
    do {
        bios_interrupt(BIOS_SYSTEM, &in, &out);
        in.ebx = out.ebx; // continuation, kept before any test
        if (out.eflags & EFLAGS_CF)
            break;
        if (out.eax != SMAP_SIGNATURE) {
            // A BIOS that answers with anything else has no usable map.
            count = 0;
            break;
        }
        copy_bytes(&boot_params.e820_map[count], &e820_scratch, sizeof(struct e820_entry));
        count++;
    } while (in.ebx != 0 && count < (int)E820_MAX_ENTRIES);

    boot_params.e820_entries = (uint8_t)count;
    return count;
}

// Method 2: INT 15h E801h. Returns 0 when accepted.
int detect_e801(void)
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = SYSTEM_E801;
    bios_interrupt(BIOS_SYSTEM, &in, &out);
    if (out.eflags & EFLAGS_CF)
        return -1;

    // Some BIOSes report in CX/DX, some in AX/BX.
    if (out.cx || out.dx) {
        out.ax = out.cx;
        out.bx = out.dx;
    }
    if (out.ax > 15 * 1024) // more than 15 MiB between 1 MiB and 16 MiB
        return -1;
    if (out.ax == 15 * 1024)
        boot_params.alt_mem_k = ((uint32_t)out.bx << 6) + out.ax;
    else
        boot_params.alt_mem_k = out.ax; // a hole below 16 MiB
    return 0;
}

// Method 3: INT 15h 88h. Returns 0 when the BIOS cleared CF.
int detect_88(void)
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = SYSTEM_EXT_MEMORY;
    bios_interrupt(BIOS_SYSTEM, &in, &out);
    boot_params.screen_info.ext_mem_k = out.ax;
    return (out.eflags & EFLAGS_CF) ? -1 : 0;
}

// Where the 32-bit entry puts the kernel and its page tables: code32_start
// rounded up to kernel_alignment, at least 16 MiB (the entry's own rule, in
// the same 32-bit arithmetic).
constexpr uint32_t MIN_TARGET = 0x1000000;
constexpr uint32_t FOUR_GIB_KIB = 0x400000;

constexpr char TOO_LITTLE_MEMORY[] = "This kernel needs usable RAM up to %u KiB; the machine has too little memory.\n";

// Is [cursor, end) usable RAM by the e820 map: covered by entries of type 1
// that meet or overlap, in any order? An entry that holds the cursor moves it
// to the entry's end, and the scan starts over. The range lies below 4 GiB,
// so entries from 4 GiB up do not matter and one that reaches 4 GiB covers
// the rest of it.
bool e820_covers(uint32_t cursor, uint32_t end)
{
    const uint32_t n = boot_params.e820_entries < E820_MAX_ENTRIES ? boot_params.e820_entries : E820_MAX_ENTRIES;
    const struct e820_entry* const last = boot_params.e820_map + n;
scan:
    if (cursor >= end)
        return true;
    for (const struct e820_entry* e = boot_params.e820_map; e < last; e++) {
        const uint32_t addr = (uint32_t)e->addr;
        if (e->type != E820_RAM || (uint32_t)(e->addr >> 32) || addr > cursor)
            continue;
        const uint32_t e_end = addr + (uint32_t)e->size;
        if ((uint32_t)(e->size >> 32) || e_end < addr)
            return true;
        if (e_end > cursor) {
            cursor = e_end;
            goto scan;
        }
    }
    return false;
}

constexpr char INITRD_IN_WORK_AREA[] =
    "The initrd at 0x%x-0x%x lies inside the memory the kernel needs (0x%x-0x%x).\n";

// Does the initrd lie outside [target, end), which lies below 4 GiB? An
// initrd from 4 GiB up never meets it; one that runs to 4 GiB or past is
// taken to end just below. The loader has placed it before it started us.
int initrd_outside(uint32_t target, uint32_t end)
{
    const uint32_t start = boot_params.hdr.ramdisk_image;
    uint32_t last = start + boot_params.hdr.ramdisk_size;
    if (boot_params.ext_ramdisk_size || last < start)
        last = 0xffffffff;
    if (boot_params.ext_ramdisk_image || start >= end || last <= target || last == start)
        return 0;
    setup_printf(INITRD_IN_WORK_AREA, start, last, target, end);
    return -1;
}

} // namespace

int memory_fits_kernel(void)
{
    const struct setup_header& h = boot_params.hdr;
    const uint32_t need_kib = (h.init_size + 1023) >> 10;
    const uint32_t rounded = h.code32_start + (h.kernel_alignment - 1);
    // A code32_start that rounds up to 4 GiB: a target the 32-bit entry's
    // registers cannot hold, where it halts. It would need RAM from there.
    // (An alignment of 0 is no power of two and gives no target to go by.)
    if (h.kernel_alignment && rounded < h.code32_start) {
        setup_printf(TOO_LITTLE_MEMORY, FOUR_GIB_KIB + need_kib);
        return -1;
    }
    uint32_t target = rounded & ~(h.kernel_alignment - 1);
    if (target < MIN_TARGET)
        target = MIN_TARGET;
    const uint32_t end = target + h.init_size;
    // Without a map nothing says the memory is missing (the older methods
    // describe too little to go by). An end past 4 GiB the 32-bit entry
    // cannot reach at all.
    if (end >= target && (!boot_params.e820_entries || e820_covers(target, end)))
        return initrd_outside(target, end);
    setup_printf(TOO_LITTLE_MEMORY, (target >> 10) + need_kib);
    return -1;
}

int memory_detect(void)
{
    int found = 0;
    if (detect_e820() > 0)
        found = 1;
    if (detect_e801() == 0)
        found = 1;
    if (detect_88() == 0)
        found = 1;
    return found ? 0 : -1;
}

int query_system_config(void)
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = SYSTEM_CONFIG_TABLE;
    bios_interrupt(BIOS_SYSTEM, &in, &out);
    if (out.eflags & EFLAGS_CF)
        return -1;

    set_fs(out.es);
    uint16_t len = rdfs16(out.bx);
    if (len > sizeof(boot_params.sys_desc_table))
        len = sizeof(boot_params.sys_desc_table);
    copy_from_fs_seg(boot_params.sys_desc_table, out.bx, len);
    return 0;
}
