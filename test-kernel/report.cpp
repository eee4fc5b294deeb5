/*
 * Prints what the kernel was handed at boot as "tk: key=value" lines on the serial port and ends
 * with one PASS or FAIL line. tk_report runs the report_* helpers in a fixed order and passes each
 * that can fail the same fail pointer, in which note keeps the first reason. Physical addresses
 * taken from boot_params or page tables go through tk_phys before they are read, and a null result
 * becomes a FAIL reason while the report carries on. report_overlap comes after the boot_params
 * lines and also runs without boot_params, as the page-table walk needs only the run's facts.
 */
#include "tk_report.h"

#include "tk_crc32.h"
#include "tk_serial.h"
#include "tk_phys.h"

namespace {
// FAIL reasons, in the order they are looked for.
constexpr const char* FAIL_NO_PAGE      = "boot_params unmapped";
constexpr const char* FAIL_SENTINEL     = "sentinel not cleared";
constexpr const char* FAIL_E820_COUNT   = "e820_entries above 128";
constexpr const char* FAIL_CMDLINE      = "cmdline unmapped";
constexpr const char* FAIL_INITRD       = "initrd unmapped";
constexpr const char* FAIL_SETUP_DATA   = "setup_data unmapped";
constexpr const char* FAIL_SETUP_ENDLESS = "setup_data chain does not end";
constexpr const char* FAIL_EFI_MEMMAP   = "efi memmap unmapped";
constexpr const char* FAIL_PAGE_TABLE   = "page table unmapped";
constexpr const char* FAIL_PAGE_TABLES_MANY = "too many page tables";
constexpr const char* FAIL_OVERLAP      = "kernel overlaps live memory";

// What must lie outside the kernel's memory, as tk: overlap= names it.
constexpr const char* OVERLAP_NONE       = "none";
constexpr const char* OVERLAP_EFI_MEMMAP = "efi_memmap";
constexpr const char* OVERLAP_INITRD     = "initrd";
constexpr const char* OVERLAP_PAGE_TABLE = "page_table";

// UEFI memory descriptor (GetMemoryMap), read at the firmware's stride: the
// offsets of the fields we report, as the UEFI specification lays them out.
constexpr uint32_t EFI_MD_TYPE = 0;
constexpr uint32_t EFI_MD_PHYSICAL_START = 8;
constexpr uint32_t EFI_MD_NUMBER_OF_PAGES = 24;
constexpr uint32_t EFI_MD_ATTRIBUTE = 32;
constexpr uint32_t EFI_MD_MIN_SIZE = 40;

// The initrd is checksummed in pieces so that an initrd above 4 GiB needs
// at most two mapped gigabytes at a time.
constexpr uint64_t INITRD_CHUNK = 0x100000;

// x86-64 paging, four levels.
constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint32_t PAGE_ENTRIES = 512;
constexpr int PAGE_TABLE_LEVELS = 4;
constexpr uint64_t PTE_PRESENT = 1u << 0;
constexpr uint64_t PTE_LARGE = 1u << 7;
constexpr uint64_t PTE_ADDRESS = 0x000ffffffffff000ull;

// Prints the key when constructed and the newline when destroyed. A temporary ends its line with
// the full statement, so line("efi_md").hex(1).comma().hex(2) prints "tk: efi_md=0x1,0x2". A named
// object holds the line open until its scope ends, so no other line may be started while it lives.
struct line {
    explicit line(const char* key)
    {
        serial_puts("tk: ");
        serial_puts(key);
        serial_putc('=');
    }
    ~line() { serial_putc('\n'); }
    line& hex(uint64_t v) { serial_hex(v); return *this; }
    line& comma() { serial_putc(','); return *this; }
    line& text(const char* s) { serial_puts(s); return *this; }
};

// Later reasons are dropped, so the order of the calls decides which one is printed. A null reason
// leaves first unset.
void note(const char*& first, const char* reason)
{
    if (!first)
        first = reason;
}

// Bytes outside printable ASCII, and the backslash itself, are written as \x and two hex digits,
// so the value stays on one line and can be decoded without ambiguity: a newline becomes \x0a and
// a backslash \x5c.
void report_cmdline(const boot_params* bp, const char*& fail)
{
    uint64_t addr = boot_cmdline_address(bp);
    line("cmdline_ptr").hex(addr);
    // Named so that the line stays open through the loop; its destructor ends the line on
    // whichever return is taken.
    line l("cmdline");
    if (!addr)
        return;
    for (uint32_t i = 0; i < TK_CMDLINE_MAX; ++i) {
        // Mapping one byte at a time means nothing past the terminator has to be mappable.
        const uint8_t* p = static_cast<const uint8_t*>(tk_phys(addr + i, 1));
        if (!p) {
            note(fail, FAIL_CMDLINE);
            return;
        }
        uint8_t c = *p;
        if (!c)
            return;
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            serial_putc((char)c);
        } else {
            serial_puts("\\x");
            serial_putc("0123456789abcdef"[c >> 4]);
            serial_putc("0123456789abcdef"[c & 0xf]);
        }
    }
}

void report_e820(const boot_params* bp, const char*& fail)
{
    line("e820_entries").hex(bp->e820_entries);
    uint32_t n = bp->e820_entries;
    // The line above shows the count as received; the loop is held to the entries the map has room
    // for.
    if (n > E820_MAX_ENTRIES) {
        note(fail, FAIL_E820_COUNT);
        n = E820_MAX_ENTRIES;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const e820_entry& e = bp->e820_map[i];
        line("e820").hex(e.addr).comma().hex(e.size).comma().hex(e.type);
    }
}

void report_screen(const boot_params* bp)
{
    const screen_info& s = bp->screen_info;
    line l("screen");
    l.hex(s.orig_video_mode).comma().hex(s.orig_video_cols).comma().hex(s.orig_video_lines)
        .comma().hex(s.orig_video_isVGA).comma().hex(s.orig_video_points)
        .comma().hex(s.orig_x).comma().hex(s.orig_y)
        .comma().hex(s.lfb_base).comma().hex(s.lfb_size)
        .comma().hex(s.lfb_width).comma().hex(s.lfb_height).comma().hex(s.lfb_depth)
        .comma().hex(s.lfb_linelength)
        .comma().hex(s.red_size).comma().hex(s.red_pos)
        .comma().hex(s.green_size).comma().hex(s.green_pos)
        .comma().hex(s.blue_size).comma().hex(s.blue_pos)
        .comma().hex(s.rsvd_size).comma().hex(s.rsvd_pos)
        .comma().hex(s.pages).comma().hex(s.capabilities);
}

uint64_t efi_memmap_address(const efi_info& e)
{
    return ((uint64_t)e.efi_memmap_hi << 32) | e.efi_memmap;
}

bool efi_boot(const boot_params* bp)
{
    uint32_t sig = bp->efi_info.efi_loader_signature;
    return sig == EFI64_LOADER_SIGNATURE || sig == EFI32_LOADER_SIGNATURE;
}

// Copies the bytes out because a field at the firmware's stride need not be aligned for T.
template <typename T> T read_at(const uint8_t* p, uint32_t off)
{
    T v;
    __builtin_memcpy(&v, p + off, sizeof v);
    return v;
}

// One line per descriptor of the firmware's memory map, for the harness to
// convert into e820 entries on its own.
void report_efi_memmap(const boot_params* bp, const char*& fail)
{
    const efi_info& e = bp->efi_info;
    // The minimum of 40 covers the last field read, the 8-byte attribute at offset 32, and also
    // keeps a zero stride out of the division below.
    if (!efi_boot(bp) || e.efi_memdesc_size < EFI_MD_MIN_SIZE)
        return;
    uint32_t n = e.efi_memmap_size / e.efi_memdesc_size;
    if (n > TK_EFI_MD_MAX)
        n = TK_EFI_MD_MAX;
    const uint8_t* map = static_cast<const uint8_t*>(
        tk_phys(efi_memmap_address(e), (uint64_t)n * e.efi_memdesc_size));
    if (!map) {
        // tk_phys treats length 0 as one byte and can fail even for an empty map, which is no
        // error here.
        if (n)
            note(fail, FAIL_EFI_MEMMAP);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* d = map + (uint64_t)i * e.efi_memdesc_size;
        line("efi_md").hex(read_at<uint32_t>(d, EFI_MD_TYPE)).comma()
            .hex(read_at<uint64_t>(d, EFI_MD_PHYSICAL_START)).comma()
            .hex(read_at<uint64_t>(d, EFI_MD_NUMBER_OF_PAGES)).comma()
            .hex(read_at<uint64_t>(d, EFI_MD_ATTRIBUTE));
    }
}

void report_efi(const boot_params* bp)
{
    const efi_info& e = bp->efi_info;
    uint64_t systab = ((uint64_t)e.efi_systab_hi << 32) | e.efi_systab;
    uint64_t memmap = efi_memmap_address(e);
    line("efi").hex(e.efi_loader_signature).comma().hex(systab).comma().hex(memmap)
        .comma().hex(e.efi_memmap_size).comma().hex(e.efi_memdesc_size)
        .comma().hex(e.efi_memdesc_version);
}

// The CRC is carried from piece to piece: a size of 0x280000 is read as 0x100000, 0x100000 and
// 0x80000. If a piece cannot be mapped, the line still appears, with the CRC of the pieces before
// it. An empty initrd reports CRC 0.
void report_initrd(const boot_params* bp, const char*& fail)
{
    uint64_t addr = boot_ramdisk_address(bp);
    uint64_t size = boot_ramdisk_size(bp);
    uint32_t crc = 0;
    for (uint64_t done = 0; done < size;) {
        uint64_t n = size - done < INITRD_CHUNK ? size - done : INITRD_CHUNK;
        const void* p = tk_phys(addr + done, n);
        if (!p) {
            note(fail, FAIL_INITRD);
            break;
        }
        crc = crc32_update(crc, p, n);
        done += n;
    }
    line("initrd").hex(addr).comma().hex(size).comma().hex(crc);
}

// The entries of a type-1 record, which continue the page's e820 map.
void report_e820_record(uint64_t addr, uint32_t len, const char*& fail)
{
    // Whole entries only; a partial one at the end of the record is dropped.
    uint32_t n = len / sizeof(e820_entry);
    if (n > TK_E820_EXT_MAX)
        n = TK_E820_EXT_MAX;
    const e820_entry* e = static_cast<const e820_entry*>(
        tk_phys(addr + sizeof(setup_data), (uint64_t)n * sizeof(e820_entry)));
    if (!e) {
        note(fail, FAIL_SETUP_DATA);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        line("e820_ext").hex(e[i].addr).comma().hex(e[i].size).comma().hex(e[i].type);
}

// A PCI option-ROM record: the device and the CRC-32 of the ROM copy (at
// most what the record's length holds).
void report_pci_rom_record(uint64_t addr, uint32_t len, const char*& fail)
{
    // This also keeps the subtraction that gives room from wrapping below zero.
    if (len < sizeof(pci_rom_data))
        return; // too short to be one: only its setup_data line
    uint64_t payload = addr + sizeof(setup_data);
    const pci_rom_data* r = static_cast<const pci_rom_data*>(tk_phys(payload, sizeof(pci_rom_data)));
    if (!r) {
        note(fail, FAIL_SETUP_DATA);
        return;
    }
    uint64_t room = len - sizeof(pci_rom_data);
    // The CRC covers the smaller of the ROM's stated size and what the record holds, while the
    // printed rom_size is the stated one.
    uint64_t size = r->rom_size < room ? r->rom_size : room;
    uint32_t crc = 0;
    for (uint64_t done = 0; done < size;) {
        uint64_t n = size - done < INITRD_CHUNK ? size - done : INITRD_CHUNK;
        const void* p = tk_phys(payload + sizeof(pci_rom_data) + done, n);
        if (!p) {
            note(fail, FAIL_SETUP_DATA);
            break;
        }
        crc = crc32_update(crc, p, n);
        done += n;
    }
    // r is still readable after the mappings made in the loop, since tk_phys adds gigabytes and
    // removes none.
    line("pci_rom").hex(r->vendor).comma().hex(r->devid).comma().hex(r->rom_size)
        .comma().hex(r->segment).comma().hex(r->bus).comma().hex(r->device).comma().hex(r->function)
        .comma().hex(crc);
}

// Follows the chain by physical address until next is 0. Every record gets its setup_data line,
// whatever its type, and the two known types add lines of their own.
void report_setup_data(const boot_params* bp, const char*& fail)
{
    uint64_t addr = bp->hdr.setup_data;
    for (int i = 0; addr; ++i) {
        // A chain that loops back on itself would otherwise never end. The test comes before the
        // record is read, so exactly TK_SETUP_DATA_MAX records are accepted if the last one has
        // next 0.
        if (i == TK_SETUP_DATA_MAX) {
            note(fail, FAIL_SETUP_ENDLESS);
            return;
        }
        const setup_data* sd = static_cast<const setup_data*>(tk_phys(addr, sizeof(setup_data)));
        if (!sd) {
            note(fail, FAIL_SETUP_DATA);
            return;
        }
        line("setup_data").hex(sd->type).comma().hex(sd->len);
        if (sd->type == SETUP_DATA_E820)
            report_e820_record(addr, sd->len, fail);
        else if (sd->type == SETUP_DATA_PCI_ROM)
            report_pci_rom_record(addr, sd->len, fail);
        addr = sd->next;
    }
}
// Half-open ranges: [0x1000, 0x2000) and one starting at 0x2000 only touch and do not meet. An
// empty range meets nothing, so an absent initrd cannot count as an overlap.
bool ranges_meet(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len)
{
    return a_len && b_len && a < b + b_len && b < a + a_len;
}

// The page tables reachable from the CR3 we were entered with: each table
// page against the kernel's memory, and against the entry code's work area
// when that is known. Counts the table pages visited (shared ones once per
// reference).
struct table_walk {
    uint64_t kernel, extent;
    uint64_t area = 0, area_size = 0;    // [target, target + init_size); size 0: unknown
    uint32_t visited = 0;
    bool overlap = false;
    uint32_t outside_area = 0;           // table pages not wholly inside the area
    uint64_t first_outside = 0;
    const char* fault = nullptr;

    // Walks depth first, level 4 being the root and level 1 the last tables. The first fault or
    // overlap ends the whole walk, because each further call returns at once.
    void visit(uint64_t table, int level)
    {
        if (fault || overlap)
            return;
        if (++visited > TK_PAGE_TABLES_MAX) {
            fault = FAIL_PAGE_TABLES_MANY;
            return;
        }
        if (ranges_meet(table, PAGE_SIZE, kernel, extent)) {
            overlap = true;
            return;
        }
        // Subtracting avoids overflow at the area's end but needs area_size to be at least one
        // page, which report_overlap ensures. With area 0x1000000 and size 0x3000, a table at
        // 0x1002000 is inside (0x2000 <= 0x2000) and one at 0x1003000 is not. The increment comes
        // last in the condition, so it counts only outside tables, and first_outside is set for
        // the first alone.
        if (area_size && !(table >= area && table - area <= area_size - PAGE_SIZE) && !outside_area++)
            first_outside = table;
        if (level == 1)
            return; // its entries are 4 KiB pages
        const uint64_t* entries = static_cast<const uint64_t*>(tk_phys(table, PAGE_SIZE));
        if (!entries) {
            fault = FAIL_PAGE_TABLE;
            return;
        }
        for (uint32_t i = 0; i < PAGE_ENTRIES; ++i) {
            uint64_t e = entries[i];
            if (!(e & PTE_PRESENT))
                continue;
            // Bit 7 marks a large page only at levels 3 and 2, so a level 4 entry is followed
            // regardless of it.
            if (level <= 3 && (e & PTE_LARGE))
                continue; // a 1 GiB or 2 MiB page
            visit(e & PTE_ADDRESS, level - 1);
        }
    }
};

// The kernel's memory against what a boot image must leave intact for it:
// the EFI memory map, the initrd and the page tables in force at our entry.
void report_overlap(const boot_params* bp, const tk_run& run, const char*& fail)
{
    const char* what = OVERLAP_NONE;
    table_walk walk{run.load, run.extent};
    // An area smaller than a page would make the walk's area_size - PAGE_SIZE wrap, so it is left
    // unknown.
    if (bp && run.target && bp->hdr.init_size >= PAGE_SIZE) {
        walk.area = run.target;
        walk.area_size = bp->hdr.init_size;
    }
    if (run.entry_cr3)
        walk.visit(run.entry_cr3 & PTE_ADDRESS, PAGE_TABLE_LEVELS);
    if (walk.fault)
        note(fail, walk.fault);
    // One name is printed even if several ranges overlap: the EFI map goes before the initrd, and
    // the initrd before the page tables.
    if (bp && efi_boot(bp)
        && ranges_meet(efi_memmap_address(bp->efi_info), bp->efi_info.efi_memmap_size, run.load, run.extent))
        what = OVERLAP_EFI_MEMMAP;
    else if (bp && ranges_meet(boot_ramdisk_address(bp), boot_ramdisk_size(bp), run.load, run.extent))
        what = OVERLAP_INITRD;
    else if (walk.overlap)
        what = OVERLAP_PAGE_TABLE;
    if (what != OVERLAP_NONE)
        note(fail, FAIL_OVERLAP);
    line("overlap").text(what).comma().hex(walk.visited);
    // The 32-bit entry built the tables in force: they must lie in the
    // memory the image claims from its target, init_size bytes.
    if (walk.area_size && run.entry_cr3 && !walk.fault) {
        if (walk.outside_area)
            line("tables_in_work_area").text("no").comma().hex(walk.first_outside);
        else
            line("tables_in_work_area").text("yes");
    }
}
} // namespace

// Returns true only when PASS was printed. A null bp skips the lines that read boot_params and is
// itself a FAIL reason.
bool tk_report(const boot_params* bp, const tk_run& run)
{
    const char* fail = nullptr;
    line("load").hex(run.load);
    line("virt").hex(run.virt);
    line("boot_params").hex(run.boot_params_addr);
    // Noted before the other checks, so a placement fault is the reason printed whatever else goes
    // wrong.
    note(fail, run.placement_fault);
    if (bp) {
        line("loader").hex(bp->hdr.type_of_loader);
        line("loadflags").hex(bp->hdr.loadflags);
        line("vid_mode").hex(bp->hdr.vid_mode);
        report_cmdline(bp, fail);
        report_e820(bp, fail);
        line("alt_mem_k").hex(bp->alt_mem_k);
        line("ext_mem_k").hex(bp->screen_info.ext_mem_k);
        report_screen(bp);
        report_efi(bp);
        report_efi_memmap(bp, fail);
        report_initrd(bp, fail);
        report_setup_data(bp, fail);
        line("sentinel").hex(bp->sentinel);
        if (bp->sentinel)
            note(fail, FAIL_SENTINEL);
    } else {
        note(fail, FAIL_NO_PAGE);
    }
    report_overlap(bp, run, fail);
    line("target").hex(run.target);
    line("reloc_fields").hex(run.reloc_fields);
    line("reloc").text(run.reloc_fault ? run.reloc_fault : run.unrelocated ? "unrelocated" : "ok");
    if (run.reloc_fault && run.reloc_field.kind)
        line("reloc_fault").hex(run.reloc_field.address).comma().hex(run.reloc_field.got).comma()
            .hex(run.reloc_field.want);
    // A relocation fault becomes the FAIL reason only if nothing was noted earlier; otherwise it
    // shows just in the reloc lines above.
    if (run.reloc_fault && !fail) {
        serial_puts("tk: FAIL reloc ");
        serial_puts(run.reloc_fault);
        serial_putc('\n');
        return false;
    }
    if (fail) {
        serial_puts("tk: FAIL ");
        serial_puts(fail);
        serial_putc('\n');
        return false;
    }
    serial_puts("tk: PASS\n");
    return true;
}
