// Load-address randomisation: the slot walk and what it must avoid, the
// entropy sources and their messages, the mixing, and the main sequence.
//
// Memory the code reads (the page, the command line, setup_data records, page
// tables) lives at host addresses; where a test needs such a thing to lie
// below 1 GiB, where candidates are, it is put in a small arena mapped at a
// fixed low address. Candidate memory itself is never touched, so the e820
// maps describe RAM that needs no backing.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/load_address.h"
#include "fake_machine.h"

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;

// Far above anything a candidate can reach: where regions go that a test does
// not want in the way.
constexpr uint64_t HIGH = 0x200000000ull;

// ---------------------------------------------------------------------------
// A low arena for records that must lie among the candidates.
constexpr uint64_t ARENA      = 0x20000000; // 512 MiB
constexpr uint64_t ARENA_SIZE = 16 * MiB;

uint8_t* arena()
{
    static uint8_t* base = [] {
        void* p = mmap((void*)ARENA, ARENA_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        return p == (void*)ARENA ? (uint8_t*)p : nullptr;
    }();
    return base;
}

template <typename T> T* at(uint64_t address) { return (T*)(uintptr_t)address; }

// A page that no one can read: code that reads what lies there crashes the
// test. False when the address is taken by something else.
bool trap_page(uint64_t address)
{
    void* p = mmap((void*)address, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == (void*)address)
        return true;
    if (p != MAP_FAILED)
        munmap(p, 0x1000);
    return false;
}

struct Ram {
    uint64_t addr, size;
    uint32_t type = E820_RAM;
};

class LoadAddress : public ::testing::Test {
protected:
    alignas(4096) boot_params page{};
    boot_params* bp = &page;
    uint64_t input = HIGH;
    uint64_t input_size = 0x400000;

    host::FakeCpu cpu;

    void SetUp() override
    {
        cpu = host::FakeCpu();
        cpu.cr3 = HIGH; // the loader's tables: out of reach, never read
        fake::set_features(cpu, false, false);
        host::set_cpu(&cpu);
        host::set_port_model(nullptr);
        fake::console.clear();
        slot_count = 0;
        memset(slot_list, 0, sizeof slot_list);
        boot_heap_start = at<uint8_t>(HIGH + 0x1000000);
        boot_heap_end = boot_heap_start + BOOT_HEAP_SIZE;
        host::image_memory_end_value = HIGH + 0x2000000;
        host::image_page_tables_value = HIGH + 0x3000000; // not the tables in force
        use_page(&page);
    }
    void TearDown() override
    {
        host::set_cpu(nullptr);
        host::set_port_model(nullptr);
        if (arena())
            memset(arena(), 0, ARENA_SIZE);
    }

    void use_page(boot_params* p)
    {
        bp = p;
        boot_params_ptr = p;
    }
    void map(std::initializer_list<Ram> entries)
    {
        bp->e820_entries = 0;
        for (const Ram& r : entries)
            bp->e820_map[bp->e820_entries++] = {r.addr, r.size, r.type};
    }
    void set_cmdline(const char* text)
    {
        bp->hdr.cmd_line_ptr = (uint32_t)(uintptr_t)text;
        bp->ext_cmd_line_ptr = (uint32_t)((uintptr_t)text >> 32);
    }
    void walk(uint64_t output, uint64_t image_size)
    {
        avoid_regions_init(bp, at<const uint8_t>(input), input_size, output, image_size);
        uint64_t lowest = (output + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);
        for (uint32_t i = 0; i < bp->e820_entries && i < E820_MAX_ENTRIES; ++i)
            slots_add_e820_entry(bp, &bp->e820_map[i], lowest, image_size);
    }
    std::vector<uint64_t> slots() const { return {slot_list, slot_list + slot_count}; }
    bool has_slot(uint64_t a) const
    {
        for (uint64_t i = 0; i < slot_count; ++i)
            if (slot_list[i] == a)
                return true;
        return false;
    }
};

#define NEED_ARENA() \
    if (!arena()) GTEST_SKIP() << "cannot map the low arena at " << std::hex << ARENA

// ---------------------------------------------------------------------------
// The walk over the memory map: which candidates each map yields.

struct WalkCase {
    const char* name;
    std::vector<Ram> map;
    uint64_t output, image_size;
    uint64_t count, first, last;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class SlotWalk : public LoadAddress, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(SlotWalk, YieldsTheCandidatesOfTheMap)
{
    const WalkCase& c = GetParam();
    bp->e820_entries = 0;
    for (const Ram& r : c.map)
        bp->e820_map[bp->e820_entries++] = {r.addr, r.size, r.type};
    walk(c.output, c.image_size);
    ASSERT_EQ(slot_count, c.count);
    if (c.count) {
        EXPECT_EQ(slot_list[0], c.first);
        EXPECT_EQ(slot_list[c.count - 1], c.last);
    }
    for (uint64_t s : slots()) {
        EXPECT_EQ(s % SLOT_ALIGN, 0u);
        EXPECT_LE(s + c.image_size, GiB);
        EXPECT_GE(s, c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, SlotWalk,
    ::testing::Values(
        // 16 MiB to 2 GiB, 14 MiB image: every 2 MiB up to 1010 MiB (1010 + 14 = 1024).
        WalkCase{"ram_16m_to_2g", {{16 * MiB, 2 * GiB - 16 * MiB}}, 16 * MiB, 14 * MiB, 498, 16 * MiB, 1010 * MiB},
        WalkCase{"entry_at_1g_skipped", {{GiB, GiB}}, 16 * MiB, 14 * MiB, 0, 0, 0},
        WalkCase{"entry_cut_at_1g", {{900 * MiB, 600 * MiB}}, 16 * MiB, 14 * MiB, 56, 900 * MiB, 1010 * MiB},
        WalkCase{"end_equals_rounded_start", {{17 * MiB, MiB}}, 16 * MiB, 14 * MiB, 0, 0, 0},
        WalkCase{"end_equals_rounded_start_empty_image", {{17 * MiB, MiB}}, 16 * MiB, 0, 1, 18 * MiB, 18 * MiB},
        WalkCase{"image_exactly_fills_entry", {{32 * MiB, 14 * MiB}}, 16 * MiB, 14 * MiB, 1, 32 * MiB, 32 * MiB},
        WalkCase{"image_one_byte_too_big", {{32 * MiB, 14 * MiB}}, 16 * MiB, 14 * MiB + 1, 0, 0, 0},
        // [33 MiB + 1, 73 MiB + 1): from 34 MiB while the image ends by 73 MiB + 1.
        WalkCase{"unaligned_entry_rounds_up", {{33 * MiB + 1, 40 * MiB}}, 16 * MiB, 14 * MiB, 13, 34 * MiB, 58 * MiB},
        WalkCase{"output_unaligned_rounds_up", {{0, 64 * MiB}}, 0x1100000, 14 * MiB, 17, 18 * MiB, 50 * MiB},
        WalkCase{"ram_below_output_ignored", {{0, 15 * MiB}, {20 * MiB, 20 * MiB}}, 16 * MiB, 14 * MiB, 4, 20 * MiB, 26 * MiB},
        WalkCase{"only_type_1_counts",
                 {{16 * MiB, 64 * MiB, E820_RESERVED}, {16 * MiB, 64 * MiB, E820_ACPI},
                  {16 * MiB, 64 * MiB, E820_PMEM}, {100 * MiB, 16 * MiB}},
                 16 * MiB, 14 * MiB, 2, 100 * MiB, 102 * MiB},
        WalkCase{"image_larger_than_1g", {{0, 4 * GiB}}, 16 * MiB, GiB, 0, 0, 0},
        WalkCase{"size_wraps_past_2_64", {{16 * MiB, ~0ull}}, 16 * MiB, 14 * MiB, 0, 0, 0},
        // The first 512 acceptable candidates in map order are kept: 504 from
        // the first entry, then the first 8 of the second.
        WalkCase{"list_full_keeps_first_512", {{16 * MiB, GiB - 16 * MiB}, {16 * MiB, GiB - 16 * MiB}}, 16 * MiB,
                 2 * MiB, 512, 16 * MiB, 30 * MiB}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST_F(LoadAddress, MapCountAbove128ReadsOnlyThePagesEntries)
{
    // 128 reserved entries, and a RAM entry just past the map (in the
    // reserved bytes after it) that a count of 129 would reach.
    for (auto& e : page.e820_map)
        e = {16 * MiB, 64 * MiB, E820_RESERVED};
    e820_entry beyond{16 * MiB, 64 * MiB, E820_RAM};
    memcpy((uint8_t*)&page + offsetof(boot_params, e820_map) + 128 * sizeof(e820_entry), &beyond, sizeof beyond);
    page.e820_entries = 129;
    fake::set_features(cpu, false, true);
    uint64_t got = choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB);
    EXPECT_EQ(got, 16 * MiB);
    EXPECT_EQ(slot_count, 0u);
    EXPECT_EQ(fake::console, "KASLR could not find suitable E820 region...\n");
}

// ---------------------------------------------------------------------------
// What the walk must not land on.

struct AvoidCase {
    const char* name;
    // Places one thing in use at [start, start + size) through the test's
    // own means; returns its start and size.
    void (*place)(LoadAddress&, boot_params&, uint64_t& start, uint64_t& size);
};

class Avoids : public LoadAddress {
protected:
    // RAM 16 MiB..1 GiB, a 2 MiB image: 504 candidates when nothing is in the way.
    void check_blocks(uint64_t start, uint64_t size)
    {
        map({{16 * MiB, GiB - 16 * MiB}});
        walk(16 * MiB, 2 * MiB);
        uint64_t first = start & ~(SLOT_ALIGN - 1);
        uint64_t last = (start + size - 1) & ~(SLOT_ALIGN - 1);
        for (uint64_t a = first; a <= last; a += SLOT_ALIGN)
            EXPECT_FALSE(has_slot(a)) << std::hex << "slot 0x" << a << " overlaps [0x" << start << ", +0x" << size << ")";
        EXPECT_EQ(slot_count, 504 - (last - first) / SLOT_ALIGN - 1);
    }
};

TEST_F(Avoids, OverlapZoneIsTheTailOfThePayload)
{
    input = 300 * MiB;
    input_size = 6 * MiB;
    host::image_memory_end_value = 306 * MiB; // nothing of the image after the payload
    // image 2 MiB: zone = 512 + 32786 bytes, ending at the payload's end (306 MiB).
    uint64_t zone = (2 * MiB >> 12) + 32786;
    check_blocks(306 * MiB - zone, zone);
    EXPECT_TRUE(has_slot(304 * MiB - 2 * MiB)); // below the zone's 2 MiB frame
}

TEST_F(Avoids, InitrdOverlappingByOneByteSkipsOneStep)
{
    // initrd ends one byte into the candidate at 100 MiB; 102 MiB is free.
    bp->hdr.ramdisk_image = 90 * MiB;
    bp->hdr.ramdisk_size = 10 * MiB + 1;
    check_blocks(90 * MiB, 10 * MiB + 1);
    EXPECT_TRUE(has_slot(102 * MiB));
    EXPECT_TRUE(has_slot(88 * MiB));
}

TEST_F(Avoids, InitrdHighHalvesCount)
{
    // ext fields put the initrd above 4 GiB: it blocks nothing below 1 GiB.
    bp->hdr.ramdisk_image = 100 * MiB;
    bp->hdr.ramdisk_size = 8 * MiB;
    bp->ext_ramdisk_image = 1;
    map({{16 * MiB, GiB - 16 * MiB}});
    walk(16 * MiB, 2 * MiB);
    EXPECT_EQ(slot_count, 504u);
}

TEST_F(Avoids, HeapAndStack)
{
    boot_heap_start = at<uint8_t>(200 * MiB - 0x10000);
    boot_heap_end = at<uint8_t>(200 * MiB);
    // heap [200M-64K, 200M) and stack [200M, 200M+16K): frames 198 and 200 MiB.
    check_blocks(200 * MiB - 0x10000, 0x14000);
}

TEST_F(Avoids, CommandLineWithItsTerminator)
{
    NEED_ARENA();
    // The NUL sits at the first byte of the next 2 MiB frame, which must be
    // blocked too.
    uint64_t line = ARENA + 2 * MiB - 7;
    strcpy(at<char>(line), "quiet x");
    set_cmdline(at<char>(line));
    check_blocks(line, 8);
    EXPECT_FALSE(has_slot(ARENA + 2 * MiB));
}

TEST_F(Avoids, SetupDataChainIncludingEmptyRecords)
{
    NEED_ARENA();
    // Three records: one with data across a 2 MiB boundary, one empty (its
    // 16-byte header still counts), one in the middle of the chain.
    uint64_t r1 = ARENA + 0x1000, r2 = ARENA + 4 * MiB - 8, r3 = ARENA + 8 * MiB;
    *at<setup_data>(r1) = {r2, SETUP_DATA_PCI_ROM, 0x100};
    *at<setup_data>(r2) = {r3, SETUP_DATA_E820, 0};
    *at<setup_data>(r3) = {0, SETUP_DATA_E820, 40};
    bp->hdr.setup_data = r1;
    map({{16 * MiB, GiB - 16 * MiB}});
    walk(16 * MiB, 2 * MiB);
    EXPECT_FALSE(has_slot(ARENA));
    EXPECT_FALSE(has_slot(ARENA + 2 * MiB)); // r2's header ends 8 bytes into it
    EXPECT_FALSE(has_slot(ARENA + 4 * MiB));
    EXPECT_FALSE(has_slot(ARENA + 8 * MiB));
    EXPECT_TRUE(has_slot(ARENA + 6 * MiB));
    EXPECT_EQ(slot_count, 504u - 4);
}

// A loader that breaks the page's promise of a finite chain in mapped memory:
// the walk ends, and what it followed is still avoided.
TEST_F(Avoids, SetupDataLoopsAreFollowedABoundedNumberOfTimes)
{
    NEED_ARENA();
    uint64_t r1 = ARENA + 0x1000, r2 = ARENA + 4 * MiB + 0x100, self = ARENA + 8 * MiB;
    *at<setup_data>(r1) = {r2, SETUP_DATA_PCI_ROM, 0x10};
    *at<setup_data>(r2) = {r1, SETUP_DATA_PCI_ROM, 0x10};
    *at<setup_data>(self) = {self, SETUP_DATA_E820, 0};
    struct Case {
        const char* what;
        uint64_t head;
        std::vector<uint64_t> blocked;
    } cases[] = {
        {"two records pointing at each other", r1, {ARENA, ARENA + 4 * MiB}},
        {"a record pointing at itself", self, {ARENA + 8 * MiB}},
    };
    for (const Case& c : cases) {
        bp->hdr.setup_data = c.head;
        slot_count = 0;
        map({{16 * MiB, GiB - 16 * MiB}});
        walk(16 * MiB, 2 * MiB);
        EXPECT_EQ(setup_data_walk_count, SETUP_DATA_WALK_LIMIT) << c.what;
        for (uint64_t frame : c.blocked)
            EXPECT_FALSE(has_slot(frame)) << c.what << std::hex << " 0x" << frame;
        EXPECT_EQ(slot_count, 504 - c.blocked.size()) << c.what;
    }
}

TEST_F(Avoids, SetupDataChainAsLongAsTheBoundIsFollowedToItsEnd)
{
    NEED_ARENA();
    // SETUP_DATA_WALK_LIMIT records: all but the last packed into one page,
    // the last in a frame of its own; the one after it (beyond the bound)
    // lies where reading crashes the test.
    constexpr uint64_t beyond = 0x30000000;
    if (!trap_page(beyond))
        GTEST_SKIP() << "cannot place an unreadable page at 0x30000000";
    uint64_t last = ARENA + 6 * MiB;
    for (uint32_t i = 0; i + 1 < SETUP_DATA_WALK_LIMIT; ++i) {
        uint64_t a = ARENA + 0x1000 + i * sizeof(setup_data);
        *at<setup_data>(a) = {i + 2 < SETUP_DATA_WALK_LIMIT ? a + sizeof(setup_data) : last, SETUP_DATA_E820, 0};
    }
    *at<setup_data>(last) = {beyond, SETUP_DATA_E820, 0};
    bp->hdr.setup_data = ARENA + 0x1000;
    map({{16 * MiB, GiB - 16 * MiB}});
    walk(16 * MiB, 2 * MiB);
    EXPECT_FALSE(has_slot(ARENA));
    EXPECT_FALSE(has_slot(last));
    EXPECT_TRUE(has_slot(beyond));
    EXPECT_EQ(slot_count, 504u - 2);
}

TEST_F(Avoids, SetupDataWalkStopsWhereNoRecordCanBe)
{
    NEED_ARENA();
    constexpr uint64_t FOUR_GIB = 0x100000000ull;
    trap_page(FOUR_GIB); // under a sanitizer that address is reserved unreadable already
    uint64_t r1 = ARENA + 0x1000, r2 = ARENA + 8 * MiB;
    uint64_t own = 0x7000; // CR3 when the tables in force are the image's own
    struct Case {
        const char* what;
        bool own_map;               // the 32-bit entry's 0-4 GiB map is in force
        uint64_t head;              // first record, or r1 with r1.next = second
        uint64_t second;
        uint32_t r1_len;
        uint32_t followed;          // records the walk follows
    } cases[] = {
        {"head in the last 8 bytes: the header would wrap", false, ~0ull - 7, 0, 0, 0},
        {"head at the top 16 bytes of the address space", false, ~0ull - 15, 0, 0, 0},
        {"head just past the lower canonical half", false, 1ull << 47, 0, 0, 0},
        {"head at 4 GiB on the image's own map", true, FOUR_GIB, 0, 0, 0},
        {"second record at the top of the address space", false, r1, ~0ull - 15, 0, 1},
        {"second record at 4 GiB on the image's own map", true, r1, FOUR_GIB, 0, 1},
        {"data reaching 4 GiB exactly on the image's own map", true, r1, r2, (uint32_t)(FOUR_GIB - r1 - 16), 2},
        {"data one byte past 4 GiB: no record, nothing after it read", true, r1, r2,
         (uint32_t)(FOUR_GIB - r1 - 15), 0},
    };
    for (const Case& c : cases) {
        *at<setup_data>(r1) = {c.second, SETUP_DATA_PCI_ROM, c.r1_len};
        *at<setup_data>(r2) = {0, SETUP_DATA_E820, 0};
        bp->hdr.setup_data = c.head;
        cpu.cr3 = c.own_map ? own : HIGH;
        host::image_page_tables_value = own;
        slot_count = 0;
        map({{16 * MiB, 512 * MiB}}); // RAM up to 528 MiB: the arena's frames are the last slots
        walk(16 * MiB, 2 * MiB);
        EXPECT_EQ(setup_data_walk_count, c.followed) << c.what;
        EXPECT_EQ(has_slot(ARENA), c.followed == 0) << c.what;
        EXPECT_EQ(has_slot(ARENA + 8 * MiB), c.followed < 2) << c.what;
    }
}

TEST_F(Avoids, BootParametersPage)
{
    NEED_ARENA();
    auto* low = at<boot_params>(ARENA + 6 * MiB - 0x800); // straddles a 2 MiB boundary
    use_page(low);
    check_blocks(ARENA + 6 * MiB - 0x800, BOOT_PARAMS_SIZE);
}

TEST_F(Avoids, TheRunningImageUpToItsEnd)
{
    // Payload ends at 100 MiB; the code, data, heap, stack, variables and
    // page tables run to 105 MiB.
    input = 90 * MiB;
    input_size = 10 * MiB;
    host::image_memory_end_value = 105 * MiB;
    uint64_t zone = (2 * MiB >> 12) + 32786;
    check_blocks(100 * MiB - zone, 5 * MiB + zone);
}

TEST_F(Avoids, EfiMemoryMapOnlyWithTheLoaderSignature)
{
    efi_info& efi = bp->efi_info;
    efi.efi_memmap = 300 * MiB;
    efi.efi_memmap_size = 3 * MiB;
    efi.efi_memmap_hi = 0;
    efi.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    check_blocks(300 * MiB, 3 * MiB);

    slot_count = 0;
    efi.efi_loader_signature = EFI32_LOADER_SIGNATURE;
    walk(16 * MiB, 2 * MiB);
    EXPECT_EQ(slot_count, 504u);
}

// ---------------------------------------------------------------------------
// The page tables in force.

constexpr uint64_t P = 1, RW = 2, PS = 0x80;

TEST_F(Avoids, PageTablesReachedFromCr3)
{
    NEED_ARENA();
    // PML4 -> PDPT -> PD -> PT, each table in its own 2 MiB frame. Pages
    // mapped at each level (4 KiB, 2 MiB, 1 GiB) and entries that are not
    // present are no tables. One PDPT entry points at a table outside usable
    // RAM: avoided but never read (it is not even mapped here, so reading it
    // would crash).
    uint64_t pml4 = ARENA, pdpt = ARENA + 4 * MiB, pd = ARENA + 8 * MiB, pt = ARENA + 12 * MiB;
    uint64_t unread = 0x30000000;
    at<uint64_t>(pml4)[0] = pdpt | P | RW;
    at<uint64_t>(pdpt)[0] = pd | P | RW;
    at<uint64_t>(pdpt)[1] = GiB | P | RW | PS;
    at<uint64_t>(pdpt)[2] = unread | P | RW;
    at<uint64_t>(pd)[0] = pt | P | RW;
    at<uint64_t>(pd)[1] = (ARENA + 14 * MiB) | P | RW | PS; // a 2 MiB page, not a table
    at<uint64_t>(pd)[2] = (ARENA + 6 * MiB) | RW; // not present
    at<uint64_t>(pt)[0] = (ARENA + 10 * MiB) | P | RW; // a 4 KiB page
    cpu.cr3 = pml4 | 0x18; // low bits of CR3 are flags, not address
    map({{16 * MiB, 0x30000000 - 16 * MiB}, {0x30000000, 0x1000, E820_RESERVED},
         {0x30001000, GiB - 0x30001000}});
    walk(16 * MiB, 2 * MiB);
    for (uint64_t table : {pml4, pdpt, pd, pt, unread})
        EXPECT_FALSE(has_slot(table)) << std::hex << table;
    for (uint64_t page : {ARENA + 2 * MiB, ARENA + 6 * MiB, ARENA + 10 * MiB, ARENA + 14 * MiB})
        EXPECT_TRUE(has_slot(page)) << std::hex << page;
}

TEST_F(Avoids, PageTablesBelowTheDefaultOutputAreNotRead)
{
    NEED_ARENA();
    // A 64-bit loader maps what it must (the image, the page, the region
    // from the target up) and may keep its tables below the target, in
    // memory it left unmapped: reading them would fault. Tables there are
    // in no candidate's way; only those from the output up are read.
    constexpr uint64_t low = 0x10000000; // usable RAM below the output
    if (!trap_page(low))
        GTEST_SKIP() << "cannot place an unreadable page at 0x10000000";
    uint64_t pml4 = ARENA, pdpt = ARENA + 4 * MiB, pd = ARENA + 8 * MiB;
    at<uint64_t>(pml4)[0] = pdpt | P | RW;
    at<uint64_t>(pml4)[1] = low | P | RW;   // a table below the output: not read
    at<uint64_t>(pdpt)[0] = pd | P | RW;
    cpu.cr3 = pml4;
    map({{16 * MiB, GiB - 16 * MiB}});
    walk(ARENA, 2 * MiB);
    for (uint64_t table : {pml4, pdpt, pd})
        EXPECT_FALSE(has_slot(table)) << std::hex << table;
    EXPECT_EQ(slot_count, 256u - 3);

    // The top of the tables itself below the output: nothing is read.
    cpu.cr3 = low;
    slot_count = 0;
    walk(ARENA, 2 * MiB);
    EXPECT_EQ(slot_count, 256u);
}

TEST_F(Avoids, ManyScatteredPageTablesAreAllAvoided)
{
    NEED_ARENA();
    // More separate table pages than the range list holds: every one stays
    // avoided (ranges widen), and nothing is lost.
    uint64_t pml4 = ARENA, pdpt = ARENA + 0x1000, pd = ARENA + 0x2000;
    at<uint64_t>(pml4)[0] = pdpt | P;
    at<uint64_t>(pdpt)[0] = pd | P;
    std::vector<uint64_t> tables;
    for (int i = 0; i < 48; ++i) {
        uint64_t t = 40 * MiB + (uint64_t)i * 18 * MiB + 0x3000; // 2 MiB frames apart
        at<uint64_t>(pd)[i] = t | P;
        tables.push_back(t);
    }
    cpu.cr3 = pml4;
    map({{16 * MiB, GiB - 16 * MiB}});
    walk(16 * MiB, 2 * MiB);
    for (uint64_t t : tables)
        EXPECT_FALSE(has_slot(t & ~(SLOT_ALIGN - 1))) << std::hex << t;
    EXPECT_FALSE(has_slot(ARENA));
    EXPECT_LE(page_table_range_count, PAGE_TABLE_RANGE_LIMIT);
    EXPECT_GT(slot_count, 0u);
}

TEST_F(Avoids, FiveLevelPagingStartsOneLevelHigher)
{
    NEED_ARENA();
    uint64_t pml5 = ARENA, pml4 = ARENA + 2 * MiB, pdpt = ARENA + 4 * MiB, pd = ARENA + 6 * MiB;
    at<uint64_t>(pml5)[0] = pml4 | P;
    at<uint64_t>(pml4)[0] = pdpt | P;
    at<uint64_t>(pdpt)[0] = pd | P;
    at<uint64_t>(pd)[0] = (ARENA + 10 * MiB) | P; // a table of 4 KiB pages
    cpu.cr3 = pml5;
    cpu.cr4 = 1u << 12;
    map({{16 * MiB, GiB - 16 * MiB}});
    walk(16 * MiB, 2 * MiB);
    for (uint64_t t : {pml5, pml4, pdpt, pd, ARENA + 10 * MiB})
        EXPECT_FALSE(has_slot(t)) << std::hex << t;
    EXPECT_TRUE(has_slot(ARENA + 8 * MiB));
}

// ---------------------------------------------------------------------------
// Entropy.

TEST(EntropyFold, RotatesRightBySevenAndXors)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t expect;
    };
    const Case cases[] = {
        {{}, 0},
        {{1, 0, 0, 0, 0, 0, 0}, 0},                          // partial word left out
        {{1, 0, 0, 0, 0, 0, 0, 0}, 1},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000000ull}, // little-endian
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1ull << 57},
        {{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff}, (1ull << 57) | 1},
        {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},                  // 0x80 rotated 7 right
    };
    for (const Case& c : cases)
        EXPECT_EQ(entropy_fold(0, c.bytes.data(), c.bytes.size()), c.expect) << c.bytes.size() << " bytes";
    EXPECT_EQ(entropy_fold(0x80, "\0\0\0\0\0\0\0", 8), 1u); // the hash so far is rotated first
}

TEST(EntropyMix, AddsTheHalvesOfThe128BitProduct)
{
    struct Case {
        uint64_t in, out;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0x5d6008cbf3848dd3ull},
        {0x8000000000000000ull, 0xaeb00465f9c246e9ull},
        {~0ull, ~0ull},
        {0x0123456789abcdefull, 0x05134e39cb52c054ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entropy_mix(c.in), c.out) << std::hex << c.in;
}

TEST(BuildBanner, HashedAsWholeWordsOfItsStorage)
{
    EXPECT_EQ(build_banner_size, strlen(build_banner) + 1);
    EXPECT_EQ(strchr(build_banner, '\n'), nullptr);
}

struct SourceCase {
    const char* name;
    bool rdrand;
    int rdrand_failures; // failing executions before one succeeds
    bool tsc;
    const char* line;
    bool mixes_rdrand, mixes_tsc, mixes_timer;
    int failures_left;   // 12 failures, 2 left: exactly 10 executions
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class EntropySources : public LoadAddress, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(EntropySources, MessagesAndWhatIsMixedIn)
{
    const SourceCase& c = GetParam();
    fake::set_features(cpu, c.rdrand, c.tsc);
    cpu.rdrand_failures = c.rdrand_failures;
    cpu.rdrand_value = 0x1111000000000000ull;
    cpu.tsc = 0x0000222200000000ull;
    fake::Pit pit(0x3333);
    host::set_port_model(&pit);

    uint64_t base = entropy_fold(entropy_fold(0, build_banner, build_banner_size), &page, sizeof page);
    uint64_t expect = base;
    if (c.mixes_rdrand)
        expect ^= cpu.rdrand_value;
    if (c.mixes_tsc)
        expect ^= cpu.tsc;
    if (c.mixes_timer)
        expect ^= 0x3333;

    EXPECT_EQ(random_value(bp), entropy_mix(expect));
    EXPECT_EQ(fake::console, c.line);
    EXPECT_EQ(cpu.rdrand_failures, c.failures_left);
    EXPECT_EQ(pit.read_backs > 0, c.mixes_timer);
}

INSTANTIATE_TEST_SUITE_P(
    Cpus, EntropySources,
    ::testing::Values(
        SourceCase{"both", true, 0, true, "KASLR using RDRAND RDTSC...\n", true, true, false, 0},
        SourceCase{"rdrand_after_9_failures", true, 9, false, "KASLR using RDRAND...\n", true, false, false, 0},
        SourceCase{"rdrand_fails_10_with_tsc", true, 12, true, "KASLR using RDRAND RDTSC...\n", false, true, false, 2},
        SourceCase{"rdrand_fails_10_no_tsc", true, 12, false, "KASLR using RDRAND i8254...\n", false, false, true, 2},
        SourceCase{"tsc_only", false, 5, true, "KASLR using RDTSC...\n", false, true, false, 5},
        SourceCase{"neither", false, 5, false, "KASLR using i8254...\n", false, false, true, 5}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(I8254, ReadsBackUntilTheCountIsLoaded)
{
    fake::Pit pit(0xbeef, 3); // null count on the first three read-backs
    host::set_port_model(&pit);
    EXPECT_EQ(i8254_read_counter(), 0xbeef);
    EXPECT_EQ(pit.read_backs, 4);
    EXPECT_EQ(pit.bad_commands, 0);
    host::set_port_model(nullptr);
}

TEST(I8254, NoTimerDoesNotHangTheBoot)
{
    // Nothing on the ports: every read is 0xff, so the null-count bit never
    // clears.
    host::set_port_model(nullptr);
    EXPECT_EQ(i8254_read_counter(), 0xffff);
}

// ---------------------------------------------------------------------------
// The main sequence.

TEST_F(LoadAddress, NokaslrTurnsItOff)
{
    char line[] = "root=/dev/sda1 nokaslr quiet";
    set_cmdline(line);
    map({{16 * MiB, GiB}});
    EXPECT_EQ(choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB), 16 * MiB);
    EXPECT_EQ(fake::console, "KASLR disabled by cmdline...\n");
    EXPECT_EQ(bp->hdr.loadflags & KASLR_FLAG, 0);
    EXPECT_EQ(slot_count, 0u);
}

TEST_F(LoadAddress, CommandLineCases)
{
    struct Case {
        const char* line; // nullptr: no command line at all
        bool randomised;
    };
    const Case cases[] = {
        {nullptr, true},
        {"", true},
        {"nokaslr", false},
        {"quiet\tnokaslr", false},
        {"nokaslr=1", true},
        {"xnokaslr nokaslrx", true},
    };
    for (const Case& c : cases) {
        SetUp();
        page = {};
        std::string copy = c.line ? c.line : "";
        set_cmdline(c.line ? copy.c_str() : nullptr);
        fake::set_features(cpu, false, true);
        map({{16 * MiB, 64 * MiB}});
        uint64_t got = choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB);
        SCOPED_TRACE(c.line ? c.line : "(none)");
        EXPECT_EQ((bp->hdr.loadflags & KASLR_FLAG) != 0, c.randomised);
        if (c.randomised) {
            EXPECT_EQ(fake::console, "KASLR using RDTSC...\n");
            EXPECT_EQ(slot_count, 26u);
            EXPECT_TRUE(has_slot(got));
        } else {
            EXPECT_EQ(fake::console, "KASLR disabled by cmdline...\n");
            EXPECT_EQ(got, 16 * MiB);
        }
    }
}

TEST_F(LoadAddress, NoSlotKeepsTheDefaultButSetsTheFlag)
{
    map({{16 * MiB, 8 * MiB}}); // too small for a 14 MiB image
    fake::set_features(cpu, true, true);
    cpu.cpuid_calls = 0;
    EXPECT_EQ(choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB), 16 * MiB);
    EXPECT_EQ(fake::console, "KASLR could not find suitable E820 region...\n");
    EXPECT_NE(bp->hdr.loadflags & KASLR_FLAG, 0);
    EXPECT_EQ(cpu.cpuid_calls, 0); // no entropy gathered
}

TEST_F(LoadAddress, NoMapAtAll)
{
    fake::set_features(cpu, false, true);
    EXPECT_EQ(choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB), 16 * MiB);
    EXPECT_EQ(fake::console, "KASLR could not find suitable E820 region...\n");
}

TEST_F(LoadAddress, ChosenSlotZeroFallsBackToTheDefault)
{
    map({{0, 2 * MiB}});
    fake::set_features(cpu, false, true);
    EXPECT_EQ(choose_load_address(bp, at<const uint8_t>(input), input_size, 0, 2 * MiB), 0u);
    EXPECT_EQ(fake::console, "KASLR using RDTSC...\nKASLR could not find suitable E820 region...\n");
}

TEST_F(LoadAddress, PicksHashModCountOfThePageWithTheFlagSet)
{
    map({{16 * MiB, 2 * GiB}});
    fake::set_features(cpu, false, true);
    cpu.tsc = 0x123456789ull;
    uint64_t got = choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB);
    ASSERT_EQ(slot_count, 498u);
    // The page is hashed as it stands after the flag was set.
    ASSERT_NE(page.hdr.loadflags & KASLR_FLAG, 0);
    uint64_t h = entropy_fold(entropy_fold(0, build_banner, build_banner_size), &page, sizeof page);
    EXPECT_EQ(got, 16 * MiB + (entropy_mix(h ^ cpu.tsc) % 498) * SLOT_ALIGN);
}

TEST_F(LoadAddress, TheChoiceIsAFunctionOfItsInputs)
{
    // No processor source: the timer's count is the only hardware input.
    auto choose_with_timer = [&](uint16_t count) {
        SetUp();
        page = {};
        map({{16 * MiB, 2 * GiB}});
        fake::Pit pit(count);
        host::set_port_model(&pit);
        uint64_t got = choose_load_address(bp, at<const uint8_t>(input), input_size, 16 * MiB, 14 * MiB);
        host::set_port_model(nullptr);
        EXPECT_EQ(fake::console, "KASLR using i8254...\n");
        return got;
    };
    uint64_t first = choose_with_timer(0x4242);
    EXPECT_EQ(choose_with_timer(0x4242), first);
    EXPECT_NE(choose_with_timer(0x4243), first);
}

} // namespace
