// The test loader: started by QEMU's Multiboot support with the image as its
// first module and an optional initrd as the second, it places the image,
// fills the boot-parameters page (or the loaded setup header) the way its
// command line asks, and enters the image through one of its entries.
#include <stddef.h>
#include <stdint.h>

#include "boot_params.h"
#include "bootpage.h"
#include "hw.h"
#include "multiboot.h"
#include "options.h"
#include "serial.h"

extern "C" {
[[noreturn]] void loader_main(uint32_t magic, const multiboot_info* mbi);
[[noreturn]] void enter_boot32(uint32_t entry, uint32_t page, uint32_t keep_segments);
// The last three arguments describe a copy of the protected-mode part that is left to the entry
// code; boot_protected passes zeros when the image is already in place.
[[noreturn]] void enter_boot64(uint64_t entry, uint32_t page, uint32_t pml4, uint64_t copy_to, uint32_t copy_from,
                              uint32_t copy_len);
[[noreturn]] void enter_setup16();
// Only the addresses of these four symbols are used, as the bounds of the trampoline code and of
// the loader.
extern const uint8_t trampoline_start[], trampoline_end[];
extern const uint8_t __loader_start[], __loader_end[];
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}

namespace {

// isa-debug-exit: QEMU ends with status (value << 1) | 1 = 65.
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
constexpr uint32_t LOADER_FAILED = 0x20;

constexpr uint32_t BOOT64_ENTRY_OFFSET = 0x200;
constexpr uint32_t SETUP_ENTRY_OFFSET = 0x200;
constexpr uint32_t DEFAULT_LOAD = 0x1000000;
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xff;

// Real mode: the trampoline, the setup's stack and heap, the command line.
constexpr uint32_t TRAMPOLINE_BASE = 0x7000;
// The stack grows down from this offset in the setup segment and the command line grows up from
// it, so the two share a boundary without overlapping.
constexpr uint16_t SETUP_STACK_TOP = 0xe000;
// The boot protocol wants the end of the heap less 0x200 here: 0xe000 - 0x200 = 0xde00.
constexpr uint16_t SETUP_HEAP_END_PTR = SETUP_STACK_TOP - 0x200;
constexpr uint16_t SETUP_CMDLINE_OFFSET = SETUP_STACK_TOP;
constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;
constexpr uint32_t OLD_CMDLINE_HIGH_BASE = 0x90000; // segment 0x9000
// Segment 0x0700 with offset 0x0f00 is linear 0x7f00, near the end of the page at TRAMPOLINE_BASE.
constexpr uint16_t OTHER_STACK_SEG = 0x0700; // the trampoline's page, below 0x8000
constexpr uint16_t OTHER_STACK_TOP = 0x0f00;
constexpr const char DECOY_CMDLINE[] = "decoy-old-protocol-line";

constexpr uint32_t CMDLINE_MAX = 2048;
constexpr uint32_t SETUP_DATA_TEST_TYPE = 0x7e57;
constexpr uint32_t SETUP_DATA_LEN = 48;

constexpr const char PREFIX[] = "ldr: ";
constexpr const char NOT_MULTIBOOT[] = "not started by a Multiboot loader";
constexpr const char NO_IMAGE[] = "no image module";
constexpr const char NO_MEMORY_MAP[] = "no memory map from the Multiboot loader";
constexpr const char BAD_MEMORY_MAP[] = "malformed Multiboot memory map";
constexpr const char BAD_OPTION[] = "option not understood: ";
constexpr const char BAD_IMAGE[] = "unusable image: ";
constexpr const char CMDLINE_TOO_LONG[] = "command line longer than the image accepts";
constexpr const char NO_64BIT_ENTRY[] = "the image has no 64-bit entry (xloadflags bit 0)";
constexpr const char OVERLAP[] = "placement overlaps: ";
constexpr const char BAD_SEGMENT[] = "setup segment too low or too high";
constexpr const char A20_STAYS_OPEN[] = "A20 did not close";
constexpr const char HIGH_LOAD_NEEDS_64[] = "a load address above 4 GiB needs entry=64";
constexpr const char BEYOND_IDENTITY_MAP[] = "the image's memory reaches beyond the loader's identity map";
constexpr const char TABLES_NEED_64[] = "pagetables= and unmap_low need entry=64";
constexpr const char RAM_SHORT_NEEDS_PM[] = "ram_short= needs entry=32 or entry=64";
constexpr const char TABLES_NOT_IN_RAM[] = "a page table is not in usable RAM: ";

// Lies over the first six bytes of the trampoline's copy, so the field order and the packing are
// part of the interface with that code.
struct __attribute__((packed)) realmode_params {
    uint16_t setup_seg;
    uint16_t sp;
    uint16_t ss;
};

alignas(4096) boot_params page;
// The long-mode identity map's tables, unless pagetables= puts them elsewhere:
// the PML4, the directory pointer table, then one page directory per GiB.
alignas(4096) uint64_t own_page_tables[PAGE_TABLE_COUNT][512];
// One slot per record, used for the records that were given no address of their own.
alignas(16) uint8_t setup_data_area[MAX_SETUP_DATA_RECORDS][sizeof(setup_data) + SETUP_DATA_LEN];
char loader_cmdline[4096];
char image_cmdline[CMDLINE_MAX];
e820_entry memory_map[E820_MAX_ENTRIES];

// Reports a fault (with the offending word of the command line, or a
// message, after it) and ends the run with status 65.
[[noreturn]] void fail(const char* what, const char* detail = nullptr, bool word_only = false)
{
    serial_puts(PREFIX);
    serial_puts("error: ");
    serial_puts(what);
    if (detail) {
        uint32_t n = 0;
        // With word_only set, detail points into the middle of a command line, and printing stops
        // at the next space.
        while (detail[n] && !(word_only && detail[n] == ' '))
            ++n;
        serial_write(detail, n);
    }
    serial_puts("\n");
    // If the write does not end the run, control goes on to the halt loop, so fail never returns
    // to its caller.
    outl(DEBUG_EXIT_PORT, LOADER_FAILED);
    halt_forever();
}

void say(const char* text, uint64_t value)
{
    serial_puts(text);
    serial_hex(value);
}

// Objects are addressed with 32 bits here and in addr_of, so neither can express anything at or
// above 4 GiB; callers must check a 64-bit load address before narrowing it.
template <typename T> T* at(uint32_t address) { return reinterpret_cast<T*>((uintptr_t)address); }
uint32_t addr_of(const void* p) { return (uint32_t)(uintptr_t)p; }

// Half-open: end is the first byte after the object. Equal start and end mark an absent object,
// which check_disjoint ignores.
struct range {
    uint64_t start, end;
    const char* name;
    int group = 0; // ranges of one non-zero group may overlap each other
};

// Ranges that only touch do not overlap: [0x1000, 0x2000) and [0x2000, 0x3000) may stand side by
// side.
bool overlaps(const range& a, const range& b) { return a.start < b.end && b.start < a.end; }

// Every placed object against every other; a fault names the pair.
void check_disjoint(const range* r, int n)
{
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (r[i].start != r[i].end && r[j].start != r[j].end && overlaps(r[i], r[j]) &&
                !(r[i].group && r[i].group == r[j].group)) {
                serial_puts(PREFIX);
                serial_puts(r[i].name);
                serial_puts(" and ");
                serial_puts(r[j].name);
                serial_puts("\n");
                fail(OVERLAP, r[j].name);
            }
}

// A fresh copy of the Multiboot command line, without the first word (QEMU
// puts the loader's own file name there).
const char* loader_command_line(const multiboot_info* mbi)
{
    if (!(mbi->flags & MB_INFO_CMDLINE) || !mbi->cmdline)
        return "";
    const char* s = at<const char>(mbi->cmdline);
    uint32_t n = 0;
    // Text beyond 4095 characters is cut off, which leaves room for the NUL.
    while (s[n] && n + 1 < sizeof loader_cmdline) {
        loader_cmdline[n] = s[n];
        ++n;
    }
    loader_cmdline[n] = 0;
    const char* p = loader_cmdline;
    while (*p == ' ')
        ++p;
    while (*p && *p != ' ')
        ++p;
    return p;
}

// The image's command line from its module string: what follows the file
// name (the first word). No words after it: no command line at all.
void module_command_line(const multiboot_module& m, loader_options* o)
{
    if (!m.string)
        return;
    const char* s = at<const char>(m.string);
    while (*s == ' ')
        ++s;
    while (*s && *s != ' ')
        ++s;
    // Just one separating space is removed; further spaces belong to the command line, so "file
    // quiet" yields " quiet".
    if (*s == ' ')
        ++s;
    uint32_t n = 0;
    while (s[n])
        ++n;
    if (n == 0)
        return;
    // The options keep a pointer into the Multiboot module string, not a copy, so that memory must
    // stay intact until place_cmdline has run.
    o->has_cmdline = true;
    o->cmdline = s;
    o->cmdline_len = n;
}

// Writes the image's command line to `where` (NUL-terminated).
void place_cmdline(const loader_options& o, const image_layout& l, char* where)
{
    // The second limit keeps the text and its NUL within image_cmdline: 2047 characters at most.
    // It applies to a caller-chosen address as well.
    if (o.cmdline_len > l.cmdline_size || o.cmdline_len >= CMDLINE_MAX)
        fail(CMDLINE_TOO_LONG);
    memmove(where, o.cmdline, o.cmdline_len);
    where[o.cmdline_len] = 0;
    say("ldr: command line at ", addr_of(where));
    serial_puts(": ");
    serial_puts(where);
    serial_puts("\n");
}

// Where record i goes: its address from setupdata=, or the loader's memory.
uint32_t record_address(const loader_options& o, int i)
{
    return o.setup_data_at[i] ? o.setup_data_at[i] : addr_of(setup_data_area[i]);
}

// Chains the requested setup_data records; returns the head's address.
uint64_t build_setup_data(const loader_options& o)
{
    // A head given by the options is passed on as it is, and no record is written.
    if (o.has_setup_data_head)
        return o.setup_data_head;
    uint64_t next = 0;
    // Built from last to first so that the address of the following record is already known. Three
    // records get the types 0x7e59, 0x7e58 and 0x7e57 in that order, and next ends up as the
    // address of record 0.
    for (int i = o.setup_data_count - 1; i >= 0; --i) {
        uint32_t a = record_address(o, i);
        auto* rec = at<setup_data>(a);
        rec->next = next;
        rec->type = SETUP_DATA_TEST_TYPE + (uint32_t)i;
        rec->len = SETUP_DATA_LEN;
        for (uint32_t k = 0; k < SETUP_DATA_LEN; ++k)
            rec->data[k] = (uint8_t)(0xa0 + i + k);
        next = a;
    }
    // At this point next holds the head, so the last record, whose link was 0, now points back to
    // the first.
    if (o.setup_data_loop && o.setup_data_count)
        at<setup_data>(record_address(o, o.setup_data_count - 1))->next = next;
    return next;
}

// The records the loader wrote (a loop is shown once round).
void report_setup_data(const loader_options& o, uint64_t head)
{
    if (o.has_setup_data_head) {
        say("ldr: setup_data points at ", head);
        serial_puts(" with no record there\n");
        return;
    }
    uint64_t a = head;
    // The count bounds the walk, since a looped chain has no zero link to stop at. An address left
    // over afterwards means the chain closed on itself.
    for (int i = 0; a && i < o.setup_data_count; ++i, a = at<setup_data>((uint32_t)a)->next) {
        say("ldr: setup_data at ", a);
        say(" type ", at<setup_data>((uint32_t)a)->type);
        serial_puts("\n");
    }
    if (a) {
        say("ldr: and back to ", a);
        serial_puts("\n");
    }
}

// Index 0 is the PML4, 1 the directory pointer table, and 2 + g the directory for GiB g. An
// address of 0 from page_table_address selects the loader's own table.
uint64_t* page_table(const loader_options& o, int index)
{
    uint32_t a = page_table_address(o, index);
    return a ? at<uint64_t>(a) : own_page_tables[index];
}

// Builds the identity map in the tables pagetables= names (or the loader's
// own); returns the PML4's address.
uint32_t build_identity_map(const loader_options& o)
{
    uint64_t* pml4 = page_table(o, 0);
    uint64_t* pdpt = page_table(o, 1);
    // Both upper tables are cleared because only some of their entries are set below, and leftover
    // data could read as present entries. The directories need no clearing: all 512 entries are
    // written.
    memset(pml4, 0, PAGE_TABLE_SIZE);
    memset(pdpt, 0, PAGE_TABLE_SIZE);
    for (uint32_t g = 0; g < IDENTITY_MAP_GIB; ++g) {
        // Each directory covers 1 GiB. For g = 1 and i = 3 the entry is 515 << 21 = 0x40600000,
        // stored with its flags as 0x40600083.
        uint64_t* dir = page_table(o, 2 + (int)g);
        // 2 MiB pages: present, writable, page size.
        for (uint32_t i = 0; i < 512; ++i)
            dir[i] = ((uint64_t)(g * 512 + i) << 21) | 0x83;
        // A zero entry is not present, so any access to 0 through 0x1fffff in long mode faults.
        if (g == 0 && o.unmap_low)
            dir[0] = 0;
        pdpt[g] = addr_of(dir) | 0x3;
    }
    // One PML4 entry spans 512 GiB, so this single link reaches every directory filled above.
    pml4[0] = addr_of(pdpt) | 0x3;
    if (o.page_table_count) {
        for (int i = 0; i < PAGE_TABLE_COUNT; ++i)
            say(i ? " " : "ldr: page tables at ", page_table_address(o, i));
        serial_puts("\n");
    }
    if (o.unmap_low)
        serial_puts("ldr: the first 2 MiB are not mapped\n");
    return addr_of(pml4);
}

// The range must lie inside one RAM entry; one that spans two adjacent RAM entries is refused.
// Reads memory_map, which loader_main must have filled.
bool in_usable_ram(uint64_t start, uint64_t end, int map_entries)
{
    for (int i = 0; i < map_entries; ++i)
        if (memory_map[i].type == E820_RAM && start >= memory_map[i].addr &&
            end <= memory_map[i].addr + memory_map[i].size)
            return true;
    return false;
}

// Closes the A20 gate through port 0x92 and checks that linear 1 MiB + x now
// reaches x.
void close_a20()
{
    // Bit 1 is the A20 gate and bit 0 triggers a fast reset, so bit 0 is cleared too lest the
    // write restart the machine.
    outb(0x92, inb(0x92) & ~0x03);
    // The two addresses differ only in bit 20, the line the gate masks, so with the gate closed
    // both reach the same memory.
    volatile uint32_t* low = at<volatile uint32_t>(0x7ff0);
    volatile uint32_t* high = at<volatile uint32_t>(0x107ff0);
    // The probed word lies in the trampoline's page, which is already filled, so it must be put
    // back. Restoring the low word is enough: when the gate is closed the high address is the same
    // word, and when it is not the run ends.
    uint32_t saved = *low;
    *low = 0x1a20c105;
    *high = 0x2a20c105;
    bool aliased = *low == 0x2a20c105;
    *low = saved;
    if (!aliased)
        fail(A20_STAYS_OPEN);
    serial_puts("ldr: A20 closed\n");
}

// Where the initrd finally lies; both fields are 0 when there is none.
struct placed_initrd {
    uint32_t addr, size;
};

placed_initrd place_initrd(const multiboot_info* mbi, const loader_options& o)
{
    if (mbi->mods_count < 2)
        return {0, 0};
    const auto* mods = at<const multiboot_module>(mbi->mods_addr);
    placed_initrd r{mods[1].mod_start, mods[1].mod_end - mods[1].mod_start};
    // Writes to the requested address at once, so both callers run check_disjoint first.
    if (o.initrd_at) {
        memmove(at<void>(o.initrd_at), at<void>(r.addr), r.size);
        r.addr = o.initrd_at;
    }
    say("ldr: initrd at ", r.addr);
    say(" size ", r.size);
    serial_puts("\n");
    return r;
}

// Enters the image through its 32-bit or 64-bit entry. The options are resolved to addresses and
// checked for conflicts, then the initrd, the boot-parameters page and the setup_data records are
// written, and the protected-mode part is copied. Page tables are built last, for the 64-bit entry
// only. The image normally goes to its load address here; a placement that reaches past 4 GiB is
// copied by enter_boot64 instead.
[[noreturn]] void boot_protected(const loader_options& o, const uint8_t* file, const image_layout& l,
                                 const multiboot_info* mbi, int map_entries)
{
    bool is64 = o.entry == entry_kind::boot64;
    if (is64 && !(l.xloadflags & XLF_KERNEL_64))
        fail(NO_64BIT_ENTRY);
    uint64_t load = o.load ? o.load : DEFAULT_LOAD;
    uint32_t align = o.align ? o.align : l.kernel_alignment;
    uint64_t target = image_target(load, align);
    // Above 4 GiB the image is copied in long mode, on the identity map. The
    // 32-bit entry is only placed below 4 GiB; a target of its own past 4 GiB
    // is the entry's to refuse.
    if (!is64 && load + l.loaded_size > 0x100000000ull)
        fail(HIGH_LOAD_NEEDS_64);
    // Either region crossing 4 GiB is enough. A load address of 0xffe00000 with an init_size of
    // 0x400000 ends at 0x100200000 and therefore counts as high.
    bool high = is64 && (load + l.init_size > 0x100000000ull || target + l.init_size > 0x100000000ull);
    if ((o.page_table_count || o.unmap_low) && !is64)
        fail(TABLES_NEED_64);
    // Both regions must end within the memory that build_identity_map covers, since the copy and
    // the image's own move run on that map.
    if (high && (load > ((uint64_t)IDENTITY_MAP_GIB << 30) - l.init_size ||
                 target > ((uint64_t)IDENTITY_MAP_GIB << 30) - l.init_size))
        fail(BEYOND_IDENTITY_MAP);

    uint32_t cmdline = 0;
    if (o.has_cmdline) {
        cmdline = o.cmdline_at ? o.cmdline_at : addr_of(image_cmdline);
        place_cmdline(o, l, at<char>(cmdline));
    }

    const auto* mods = at<const multiboot_module>(mbi->mods_addr);
    uint32_t initrd_src_start = mbi->mods_count > 1 ? mods[1].mod_start : 0;
    uint32_t initrd_src_end = mbi->mods_count > 1 ? mods[1].mod_end : 0;
    uint32_t initrd_start = o.initrd_at ? o.initrd_at : initrd_src_start;
    uint32_t initrd_end = initrd_start + (initrd_src_end - initrd_src_start);
    // Moving the initrd happens before the image is read from its module, so the destination must
    // not touch the module. Without a requested address the second range is empty and the check
    // passes.
    range moves[2] = {
        {mods[0].mod_start, mods[0].mod_end, "the image module"},
        {o.initrd_at ? initrd_start : 0, o.initrd_at ? initrd_end : 0, "the moved initrd"},
    };
    check_disjoint(moves, 2);
    // Room for the five fixed ranges, the image module, every setup_data record and every page
    // table. The loaded image and its target share group 1 because the image copies itself from
    // one to the other, so an overlap there is allowed.
    range r[6 + MAX_SETUP_DATA_RECORDS + PAGE_TABLE_COUNT] = {
        {addr_of(__loader_start), addr_of(__loader_end), "the loader"},
        {load, (uint64_t)load + l.loaded_size, "the loaded image", 1},
        {target, target + l.init_size, "the image's target region", 1},
        {initrd_start, initrd_end, "the initrd"},
        {o.cmdline_at, o.cmdline_at ? (uint64_t)o.cmdline_at + o.cmdline_len + 1 : 0, "the command line"},
    };
    int n = 5;
    // Only records with a requested address are listed; the others stay in setup_data_area.
    for (int i = 0; i < o.setup_data_count; ++i)
        if (o.setup_data_at[i])
            r[n++] = {o.setup_data_at[i], (uint64_t)o.setup_data_at[i] + sizeof(setup_data) + SETUP_DATA_LEN,
                      "a setup_data record"};
    // Placed page tables: clear of everything, the image file included (a
    // high load copies from it after the switch), and in usable RAM.
    if (o.page_table_count) {
        r[n++] = {mods[0].mod_start, mods[0].mod_end, "the image module"};
        for (int i = 0; i < PAGE_TABLE_COUNT; ++i) {
            uint32_t a = page_table_address(o, i);
            if (!in_usable_ram(a, (uint64_t)a + PAGE_TABLE_SIZE, map_entries))
                fail(TABLES_NOT_IN_RAM, i == 0 ? "the PML4" : i == 1 ? "the directory pointer table" : "a page directory");
            r[n++] = {a, (uint64_t)a + PAGE_TABLE_SIZE, "a page table"};
        }
    }
    check_disjoint(r, n);

    placed_initrd initrd = place_initrd(mbi, o);

    // Clears the page and brings in the file's header, so every field set below has to come after
    // it.
    page_init(&page, file);
    setup_header& h = page.hdr;
    h.type_of_loader = LOADER_TYPE_UNDEFINED;
    if (o.keep_segments)
        h.loadflags |= KEEP_SEGMENTS;
    h.kernel_alignment = align;
    // A high load address does not fit this 32-bit field, so the header's own value stays;
    // enter_boot64 gets the full address as an argument.
    h.code32_start = high ? h.code32_start : (uint32_t)load;
    h.cmd_line_ptr = cmdline;
    h.ramdisk_image = initrd.addr;
    h.ramdisk_size = initrd.size;
    h.setup_data = build_setup_data(o);
    for (int i = 0; i < map_entries; ++i)
        page.e820_map[i] = memory_map[i];
    page.e820_entries = (uint8_t)map_entries;
    // Cuts usable RAM ram_short bytes before the end of the target region. A target of 0x1000000,
    // an init_size of 0x800000 and a ram_short of 0x1000 end it at 0x17ff000. Only the page's copy
    // of the map changes; memory_map keeps the full one.
    if (o.has_ram_short) {
        uint64_t ram_end = target + l.init_size - o.ram_short;
        page.e820_entries = (uint8_t)e820_end_ram_at(page.e820_map, map_entries, ram_end);
        say("ldr: usable RAM ends at ", ram_end);
        serial_puts("\n");
    }
    // Comes after page_init, which would otherwise zero the stray bytes again.
    if (o.sentinel) {
        page_add_stray_bytes(&page);
        serial_puts("ldr: sentinel 0xff and stray bytes left in the page\n");
    }
    report_setup_data(o, h.setup_data);

    // The destination may run over the image module itself, which is why this is a memmove and why
    // file is not read again on this path. In the high case the module must stay intact until
    // enter_boot64 has copied from it.
    if (!high)
        memmove(at<void>((uint32_t)load), file + l.setup_size, l.pm_size);
    say("ldr: protected-mode part at ", load);
    say(" target ", target);
    say(" page ", addr_of(&page));
    serial_puts("\n");
    if (is64) {
        // Built this late because tables placed by pagetables= overwrite whatever is at their
        // addresses; the checks above have shown that those are in usable RAM and clear of the
        // other objects.
        uint32_t pml4 = build_identity_map(o);
        say("ldr: entering boot64_entry at ", load + BOOT64_ENTRY_OFFSET);
        serial_puts("\n");
        if (high)
            enter_boot64(load + BOOT64_ENTRY_OFFSET, addr_of(&page), pml4, load, addr_of(file + l.setup_size),
                         l.pm_size);
        enter_boot64(load + BOOT64_ENTRY_OFFSET, addr_of(&page), pml4, 0, 0, 0);
    }
    say("ldr: entering boot32_entry at ", load);
    serial_puts(o.keep_segments ? " keeping segments\n" : "\n");
    enter_boot32((uint32_t)load, addr_of(&page), o.keep_segments);
}

// Enters the image through its 16-bit setup program. All addresses are worked out and checked
// before anything is written; then the command line, the initrd and both parts of the image are
// placed, and the header is edited in the loaded copy, not in the file. The trampoline comes last,
// with the segment and stack it is to use.
[[noreturn]] void boot_real_mode(const loader_options& o, const uint8_t* file, const image_layout& l,
                                 const multiboot_info* mbi)
{
    uint32_t base = (uint32_t)o.setup_seg << 4;
    // The lower limit keeps the segment above the trampoline's page, and the upper one keeps its
    // full 64 KiB below 0xa0000. Segments 0x0800 through 0x9000 pass.
    if (base < TRAMPOLINE_BASE + 0x1000 || base + 0x10000 > 0xa0000)
        fail(BAD_SEGMENT);
    const setup_header* file_hdr = reinterpret_cast<const setup_header*>(file + SETUP_HEADER_OFFSET);
    if (o.load > 0xffffffffu)
        fail(HIGH_LOAD_NEEDS_64);
    if (o.has_ram_short)
        fail(RAM_SHORT_NEEDS_PM);
    // Without a requested address the file's own code32_start decides, not DEFAULT_LOAD as in
    // boot_protected.
    uint32_t load = o.load ? (uint32_t)o.load : file_hdr->code32_start;

    // The command line: new protocol in the setup segment above the stack,
    // old protocol where its offset says.
    uint32_t cmdline = 0;
    if (o.has_cmdline) {
        // In the old protocol an offset below setup_move_size is relative to the setup segment,
        // any other to segment 0x9000. With a setup_move_size of 0x8000, offset 0x7000 gives base
        // + 0x7000, and offset 0x9000 gives 0x99000.
        if (o.old_cmdline)
            cmdline = (o.old_cmdline_offset < file_hdr->setup_move_size ? base : OLD_CMDLINE_HIGH_BASE) +
                      o.old_cmdline_offset;
        else
            cmdline = o.cmdline_at ? o.cmdline_at : base + SETUP_CMDLINE_OFFSET;
    }
    const auto* mods = at<const multiboot_module>(mbi->mods_addr);
    uint32_t initrd_size = mbi->mods_count > 1 ? mods[1].mod_end - mods[1].mod_start : 0;
    uint32_t initrd_start = !initrd_size ? 0 : o.initrd_at ? o.initrd_at : mods[1].mod_start;
    uint64_t target = image_target(load, o.align ? o.align : l.kernel_alignment);
    // Found by the same rule as an old-protocol command line, so the decoy lies exactly where a
    // reader of the old fields would look.
    uint32_t decoy = !o.decoy_cmdline ? 0
                   : (o.old_cmdline_offset < file_hdr->setup_move_size ? base : OLD_CMDLINE_HIGH_BASE) +
                         o.old_cmdline_offset;
    // Objects that are not wanted come out as empty ranges and are ignored. The image and its
    // target may overlap, as in boot_protected.
    range r[7] = {
        {addr_of(__loader_start), addr_of(__loader_end), "the loader"},
        {load, (uint64_t)load + l.loaded_size, "the loaded image", 1},
        {target, target + l.init_size, "the image's target region", 1},
        {base, base + l.setup_size, "the setup sectors"},
        {cmdline, cmdline ? (uint64_t)cmdline + o.cmdline_len + 1 : 0, "the command line"},
        {initrd_start, (uint64_t)initrd_start + initrd_size, "the initrd"},
        {decoy, decoy ? decoy + sizeof DECOY_CMDLINE : 0, "the decoy command line"},
    };
    check_disjoint(r, 7);

    if (o.has_cmdline)
        place_cmdline(o, l, at<char>(cmdline));
    placed_initrd initrd = place_initrd(mbi, o);

    // The setup sectors are copied first because the copy after it may run over the module in
    // memory; from then on only the loaded header is used.
    memmove(at<void>(base), file, l.setup_size);
    memmove(at<void>(load), file + l.setup_size, l.pm_size);
    auto* h = at<setup_header>(base + SETUP_HEADER_OFFSET);
    h->type_of_loader = LOADER_TYPE_UNDEFINED;
    // With no_heap set both fields keep the file's values, so the setup program is not told of a
    // heap by the loader.
    if (!o.no_heap) {
        h->loadflags |= CAN_USE_HEAP;
        h->heap_end_ptr = SETUP_HEAP_END_PTR;
    }
    if (o.load)
        h->code32_start = load;
    if (o.align)
        h->kernel_alignment = o.align;
    h->ramdisk_image = initrd.addr;
    h->ramdisk_size = initrd.size;
    h->setup_data = build_setup_data(o);
    // A zero cmd_line_ptr leaves the magic and offset as the only pointer to the text. They are
    // written over the start of the copied setup sectors, so that copy has to be made first.
    if (o.old_cmdline) {
        h->cmd_line_ptr = 0;
        *at<uint16_t>(base + offsetof(screen_info, cl_magic)) = OLD_CMDLINE_MAGIC;
        *at<uint16_t>(base + offsetof(screen_info, cl_offset)) = o.old_cmdline_offset;
        say("ldr: old command-line protocol, offset ", o.old_cmdline_offset);
        say(" text at ", cmdline);
        serial_puts("\n");
    } else {
        h->cmd_line_ptr = cmdline;
    }
    // Fills the old-protocol fields while leaving cmd_line_ptr as set above, so the image finds
    // both and has to choose.
    if (o.decoy_cmdline) {
        memmove(at<void>(decoy), DECOY_CMDLINE, sizeof DECOY_CMDLINE);
        *at<uint16_t>(base + offsetof(screen_info, cl_magic)) = OLD_CMDLINE_MAGIC;
        *at<uint16_t>(base + offsetof(screen_info, cl_offset)) = o.old_cmdline_offset;
        say("ldr: old-protocol magic with a decoy at ", decoy);
        serial_puts("\n");
    }
    report_setup_data(o, h->setup_data);

    say("ldr: protected-mode part at ", load);
    serial_puts("\n");
    auto* p = at<realmode_params>(TRAMPOLINE_BASE);
    // The parameters are stored after this copy because they occupy its first bytes and would be
    // overwritten by it.
    memmove(p, trampoline_start, (size_t)(trampoline_end - trampoline_start));
    p->setup_seg = o.setup_seg;
    // The alternative stack makes ss differ from the setup segment, so the setup program cannot
    // rely on the two being equal.
    p->ss = o.other_stack ? OTHER_STACK_SEG : o.setup_seg;
    p->sp = o.other_stack ? OTHER_STACK_TOP : SETUP_STACK_TOP;
    if (o.other_stack) {
        say("ldr: setup stack at ", p->ss);
        say(":", p->sp);
        serial_puts("\n");
    }
    say("ldr: entering the setup program at ", o.setup_seg);
    say(":", SETUP_ENTRY_OFFSET);
    serial_puts("\n");
    // Has to be the last step before entry: with the gate closed, an address with bit 20 set
    // reaches memory 1 MiB lower, and the copies above would land in the wrong place.
    if (o.a20_closed)
        close_a20();
    enter_setup16();
}

} // namespace

// Runs the whole loader: parses the options, validates the image module, converts the memory map,
// and hands over to one of the two boot functions. Any fault ends the run through fail, so each
// step can rely on the ones before it.
extern "C" void loader_main(uint32_t magic, const multiboot_info* mbi)
{
    // Comes first because fail reports over the serial port.
    serial_init();
    if (magic != MULTIBOOT_BOOT_MAGIC)
        fail(NOT_MULTIBOOT);

    loader_options o;
    const char* bad = nullptr;
    if (parse_loader_options(loader_command_line(mbi), &o, &bad) != 0)
        fail(BAD_OPTION, bad, true);

    // At least one module must exist before mods[0] is read here and in the boot functions.
    if (!(mbi->flags & MB_INFO_MODS) || mbi->mods_count < 1)
        fail(NO_IMAGE);
    const auto* mods = at<const multiboot_module>(mbi->mods_addr);
    if (mods[0].string) {
        serial_puts("ldr: image module: ");
        serial_puts(at<const char>(mods[0].string));
        serial_puts("\n");
    }
    // A command line from the loader's own options wins; the module string is only the fallback.
    if (!o.has_cmdline)
        module_command_line(mods[0], &o);
    const uint8_t* file = at<const uint8_t>(mods[0].mod_start);
    image_layout l;
    const char* why = nullptr;
    if (image_check(file, mods[0].mod_end - mods[0].mod_start, &l, &why) != 0)
        fail(BAD_IMAGE, why);

    // The map is required for every entry kind, although only boot_protected uses it.
    if (!(mbi->flags & MB_INFO_MMAP))
        fail(NO_MEMORY_MAP);
    // The result is at most E820_MAX_ENTRIES, the size of memory_map; a negative one means a
    // malformed map, while further entries are silently left out.
    int map_entries = e820_from_multiboot(at<const uint8_t>(mbi->mmap_addr), mbi->mmap_length, memory_map,
                                          (int)E820_MAX_ENTRIES);
    if (map_entries < 0)
        fail(BAD_MEMORY_MAP);

    say("ldr: image at ", mods[0].mod_start);
    say(" setup ", l.setup_size);
    say(" protected-mode part ", l.pm_size);
    say(" init_size ", l.init_size);
    serial_puts("\n");

    // boot_real_mode does not return, so the call below is reached only for the 32-bit and 64-bit
    // entries.
    if (o.entry == entry_kind::setup16)
        boot_real_mode(o, file, l, mbi);
    boot_protected(o, file, l, mbi, map_entries);
}
