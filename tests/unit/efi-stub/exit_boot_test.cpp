// Leaving the firmware: the map key, the retry, the extension record, and the
// conversion of the firmware map into e820 entries.
#include <algorithm>
#include <cstring>

#include "support.h"

namespace {

// A plain copy of one map entry. Page entries and extension entries are both turned into it, so a
// whole map can be compared with a single equality.
struct E820 {
    uint64_t addr, size;
    uint32_t type;
    bool operator==(const E820&) const = default;
};
// GoogleTest prints values through this operator, so a failed comparison shows addresses in hex
// instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const E820& e)
{
    return o << "{" << host::efi::hex(e.addr) << ", " << host::efi::hex(e.size) << ", " << e.type << "}";
}

class ExitBoot : public EfiTest {
protected:
    // The zeroing matters: extension() follows hdr.setup_data until it meets 0, and would
    // otherwise chase whatever the memory held.
    ExitBoot()
    {
        fill();
        std::memset(&bp, 0, sizeof bp);
    }
    boot_params bp;
    bool ended = false;
    // Works on the fixture's own firmware. Tests that build a FakeFirmware for each case call
    // exit_boot directly with that one.
    efi_status_t run() { return exit_boot(fw.image_handle, &bp, &ended); }

    // Every entry: the page's, then the extension's.
    std::vector<E820> entries() const
    {
        std::vector<E820> out;
        for (int i = 0; i < bp.e820_entries; i++)
            out.push_back({bp.e820_map[i].addr, bp.e820_map[i].size, bp.e820_map[i].type});
        // The record's len is in bytes, 20 for each entry (8 address, 8 size, 4 type), so a len of
        // 40 yields two entries.
        if (const setup_data* ext = extension())
            for (uint32_t i = 0; i < ext->len / 20; i++) {
                const e820_entry* e = (const e820_entry*)(ext->data + 20 * i);
                out.push_back({e->addr, e->size, e->type});
            }
        return out;
    }
    // The map buffer efi_info names.
    uintptr_t memmap() const
    {
        return (uintptr_t)(((uint64_t)bp.efi_info.efi_memmap_hi << 32) | bp.efi_info.efi_memmap);
    }
    const setup_data* extension() const
    {
        // Records of other types are stepped over, so a loader's own record may stand in front.
        // The first E820 record is returned, or null when the chain ends without one.
        for (uint64_t a = bp.hdr.setup_data; a; a = ((const setup_data*)(uintptr_t)a)->next)
            if (((const setup_data*)(uintptr_t)a)->type == SETUP_DATA_E820)
                return (const setup_data*)(uintptr_t)a;
        return nullptr;
    }
    // n descriptors that cannot merge: 1 MiB of RAM each, 1 MiB apart.
    static std::vector<Region> apart(int n)
    {
        // Region i covers 1 MiB from i * 2 MiB: apart(3) starts at 0, 2 and 4 MiB. The gaps keep
        // one entry for each descriptor although all are RAM.
        std::vector<Region> m;
        for (int i = 0; i < n; i++)
            m.push_back(conventional((uint64_t)i * 2 * MiB, MiB));
        return m;
    }
};

TEST_F(ExitBoot, EveryFirmwareTypeHasItsE820Type)
{
    // Indexed by firmware type: index 7, conventional memory, gives 1 (RAM), and index 9, ACPI
    // reclaim memory, gives 3.
    const uint32_t expected[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    for (uint32_t t = 0; t < 15; t++) {
        // The 1 MiB gaps matter here too, because neighbouring types such as 1 to 4 share an e820
        // type and would otherwise merge into one entry.
        fw.map.push_back(region((uint64_t)t * 2 * MiB, MiB, t));
        EXPECT_EQ(efi_e820_type(t), expected[t]) << t;
    }
    fw.map.push_back(region(40 * MiB, MiB, 15));
    fw.map.push_back(region(42 * MiB, MiB, 0x80000000));
    ASSERT_EQ(run(), EFI_SUCCESS);
    std::vector<E820> want;
    for (uint32_t t = 0; t < 15; t++)
        want.push_back({(uint64_t)t * 2 * MiB, MiB, expected[t]});
    EXPECT_EQ(entries(), want) << "types 15 and above are dropped";
    EXPECT_EQ(bp.alt_mem_k, 0x8000u);
}

// A range joins the entry before it when it starts where that entry ends and has the same e820
// type; the firmware types may differ.
TEST_F(ExitBoot, AdjacentRangesOfOneE820TypeMerge)
{
    fw.map = {
        region(0, 1 * MiB, EfiBootServicesData), // merges with the next: both RAM
        conventional(1 * MiB, 2 * MiB),
        region(3 * MiB, 1 * MiB, EfiACPIReclaimMemory), // another type: apart
        conventional(5 * MiB, 1 * MiB),                 // a gap: apart
        region(64 * MiB, MiB, 20),                      // dropped, elsewhere: does not end the run
        region(6 * MiB, 1 * MiB, EfiLoaderCode),
        region(7 * MiB, 1 * MiB, EfiRuntimeServicesData),
        region(8 * MiB, 1 * MiB, EfiMemoryMappedIO), // reserved and reserved
    };
    // This is the second region, which must still join the first despite the different attribute.
    fw.map[1].attribute = 0xf; // attributes are not compared
    ASSERT_EQ(run(), EFI_SUCCESS);
    // Eight descriptors leave four entries. The third, for example, starts as 5 to 6 MiB, passes
    // over the dropped type 20 and grows to 7 MiB with the loader code.
    EXPECT_EQ(entries(), (std::vector<E820>{{0, 3 * MiB, 1}, {3 * MiB, MiB, 3}, {5 * MiB, 2 * MiB, 1}, {7 * MiB, 2 * MiB, 2}}));
}

TEST_F(ExitBoot, TheMapIsHandedOverInEfiInfoAndThenNothingIsCalled)
{
    fw.descriptor_version = 2;
    fw.map = small_pc_map();
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_TRUE(ended);
    EXPECT_EQ(fw.calls.back(), "ExitBootServices") << "no service after the exit";
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
    const efi_info& ei = bp.efi_info;
    EXPECT_EQ(ei.efi_loader_signature, 0x34364c45u) << "EL64";
    uint64_t systab = ((uint64_t)ei.efi_systab_hi << 32) | ei.efi_systab;
    EXPECT_EQ(systab, (uint64_t)(uintptr_t)&fw.system_table);
    EXPECT_EQ(ei.efi_memdesc_size, 48u);
    EXPECT_EQ(ei.efi_memdesc_version, 2u) << "the firmware's version";
    // The size covers the descriptors actually returned, not the whole buffer, which may be
    // larger.
    EXPECT_EQ(ei.efi_memmap_size, 48u * fw.map.size());
    uintptr_t map = (uintptr_t)(((uint64_t)ei.efi_memmap_hi << 32) | ei.efi_memmap);
    // This has to be an ASSERT, since the address is dereferenced just below and must belong to a
    // live block.
    ASSERT_EQ(fw.pools.count(map), 1u) << "the accepted map stays allocated";
    EXPECT_EQ(fw.pools.size(), 1u);
    EXPECT_EQ(((const efi_memory_descriptor*)map)->physical_start, 0x1000u);
    EXPECT_EQ(bp.e820_entries, 4) << "RAM from 1 MiB to 1 GiB is one entry";
    // Four entries fit in the page. The single pool block counted above also shows that no
    // extension was even allocated.
    EXPECT_EQ(extension(), nullptr);
}

TEST_F(ExitBoot, EveryDescriptorSizeIsWalkedByItsStride)
{
    // 40 bytes is the size of the descriptor structure itself. Firmware may report more, and
    // stepping by the structure size would then read the second descriptor from the wrong place.
    for (uint32_t dsize : {40u, 48u, 64u, 4096u}) {
        FakeFirmware f;
        fill(f);
        // After the first round bp still points at an extension of the previous round's firmware,
        // which no longer exists. Without the reset the new record would be chained behind it.
        std::memset(&bp, 0, sizeof bp);
        f.descriptor_size = dsize;
        f.map = apart(140);
        ASSERT_EQ(exit_boot(f.image_handle, &bp, &ended), EFI_SUCCESS) << dsize;
        std::vector<E820> e = entries();
        ASSERT_EQ(e.size(), 140u) << dsize;
        // The last descriptor is the best witness, because a stride error adds up over 139 steps;
        // it must start at 278 MiB.
        EXPECT_EQ(e[139], (E820{139 * 2 * MiB, MiB, 1})) << dsize;
    }
}

TEST_F(ExitBoot, EntriesBeyond128GoIntoOneRecordAtTheEndOfTheChain)
{
    // The page holds 128 entries, and the record takes the rest at 20 bytes each: 300 descriptors
    // leave 172, so len is 3440.
    struct Case {
        int descriptors;
        uint8_t entries;
        uint32_t len; // 0: no record
    } cases[] = {{0, 0, 0}, {128, 128, 0}, {129, 128, 20}, {130, 128, 40}, {300, 128, 172 * 20}};
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        std::memset(&bp, 0, sizeof bp);
        // Zero-initialised, so next is 0 and the chain ends here. Its type is not the E820 one, so
        // extension() passes over it.
        setup_data loader_record{};
        loader_record.type = 0x7001;
        bp.hdr.setup_data = (uint64_t)(uintptr_t)&loader_record;
        f.map = apart(c.descriptors);
        ASSERT_EQ(exit_boot(f.image_handle, &bp, &ended), EFI_SUCCESS) << c.descriptors;
        EXPECT_EQ(bp.e820_entries, c.entries) << c.descriptors;
        const setup_data* ext = extension();
        if (c.len == 0) {
            EXPECT_EQ(ext, nullptr) << c.descriptors;
            // Without an extension the loader's chain must be left as it was.
            EXPECT_EQ(loader_record.next, 0u);
        } else {
            ASSERT_NE(ext, nullptr) << c.descriptors;
            EXPECT_EQ(ext->len, c.len) << c.descriptors;
            EXPECT_EQ(ext->next, 0u);
            EXPECT_EQ(loader_record.next, (uint64_t)(uintptr_t)ext) << "behind the loader's record";
            EXPECT_EQ(entries().size(), (size_t)c.descriptors);
        }
        EXPECT_EQ(f.count("ExitBootServices"), 1u) << c.descriptors;
    }
}

TEST_F(ExitBoot, AMapThatMergesDownTo128LeavesItsExtensionUnlinked)
{
    // 200 descriptors, each pair adjacent: 100 entries.
    for (int i = 0; i < 100; i++) {
        // Pair i starts at i * 4 MiB and merges into 2 MiB of RAM, followed by a 2 MiB gap that
        // keeps the pairs apart.
        fw.map.push_back(conventional((uint64_t)i * 4 * MiB, MiB));
        fw.map.push_back(conventional((uint64_t)i * 4 * MiB + MiB, MiB));
    }
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(bp.e820_entries, 100);
    // An extension was allocated because 200 descriptors might have needed it, but 100 entries fit
    // in the page, so nothing is linked.
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    EXPECT_EQ(fw.pools.size(), 2u) << "the map and the extension stay allocated";
    // The fake's pools map an address to its block size, so this is the number of 48-byte
    // descriptors the buffer has room for.
    uint64_t held = fw.pools[memmap()] / 48;
    EXPECT_GE(held, 200u);
    // 16 bytes of record header plus 20 for each descriptor beyond 128. Room for 200 descriptors,
    // for example, would give 16 + 20 * 72 = 1456.
    EXPECT_EQ(fw.count("AllocatePool " + std::to_string(16 + 20 * (held - 128))), 1u)
        << "sized for every descriptor the map's buffer can hold";
}

TEST_F(ExitBoot, RangesPastTheTopOfMemoryAreCutAtItAsThePlacementCutsThem)
{
    constexpr uint64_t TOP = ~0ull;
    fw.map = {
        {0xffffffffffff0000ull, 0x10, EfiConventionalMemory},  // ends exactly at 2^64
        {0, 0x10, EfiConventionalMemory},                      // where a wrapped end would meet it
        {0x100000, 1ull << 52, EfiLoaderData},                // 2^64 bytes: the size itself overflows
        {0xfffffffffff00000ull, 0x1000, EfiACPIReclaimMemory}, // ends far past 2^64
    };
    ASSERT_EQ(run(), EFI_SUCCESS);
    // The first range is 0x10 pages, 0x10000 bytes, and its end wraps to 0. Cut at TOP it is
    // 0xffff bytes long, so it does not appear to touch the range at 0. The third has 2^52 pages
    // of 4096 bytes, a size that wraps to 0 in 64 bits, yet it must reach up to TOP.
    EXPECT_EQ(entries(), (std::vector<E820>{{0xffffffffffff0000ull, TOP - 0xffffffffffff0000ull, 1},
                                            {0, 0x10000, 1},
                                            {0x100000, TOP - 0x100000, 1},
                                            {0xfffffffffff00000ull, TOP - 0xfffffffffff00000ull, 3}}));
}

TEST_F(ExitBoot, AfterARefusalOnlyTheMapIsFetchedUntilTheSecondTry)
{
    // 120 descriptors when the key goes stale; the refusal leaves more behind.
    struct Case {
        const char* what;
        int grown;
        bool only_the_map; // between the two ExitBootServices calls
    } cases[] = {
        {"past 128 entries, within the room kept for growth", 12, true},
        {"past the room: a new buffer and extension, as before the exit", 100, false},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        std::memset(&bp, 0, sizeof bp);
        f.map = apart(120);
        // Exactly one exit is refused, so the second one has to succeed.
        f.map_changes_before_exit = 1;
        f.descriptors_at_refusal = c.grown;
        ASSERT_EQ(exit_boot(f.image_handle, &bp, &ended), EFI_SUCCESS) << c.what;
        long first = f.index_of("ExitBootServices");
        long second = f.index_of("ExitBootServices", first + 1);
        ASSERT_GT(second, first) << c.what;
        // The calls strictly between the two exits, leaving out both ExitBootServices entries.
        std::vector<std::string> between(f.calls.begin() + first + 1, f.calls.begin() + second);
        // The logged size must equal that of the buffer efi_info names, which shows the buffer was
        // reused. With 132 descriptors an extension of four entries is needed too, and since
        // nothing is allocated here, it must have been there before the first exit.
        if (c.only_the_map)
            EXPECT_EQ(between, (std::vector<std::string>{"GetMemoryMap " + std::to_string(f.pools[memmap()])}))
                << c.what << ": into the buffer of the refused map";
        else
            EXPECT_GE(std::count(between.begin(), between.end(), "FreePool"), 2) << c.what;
        EXPECT_EQ(entries().size(), 120u + c.grown) << c.what;
        // The added descriptors start at 0x600000000000, 0x2000 apart and 0x1000 long, so none
        // merge. With 12 added, the last lies 0x16000 above the first.
        EXPECT_EQ(entries().back(), (E820{0x0000600000000000ull + (c.grown - 1) * 0x2000ull, 0x1000, 1})) << c.what;
        EXPECT_EQ(extension()->len, 20u * (120 + c.grown - 128)) << c.what;
    }
}

TEST_F(ExitBoot, AMergeCrossesThePagesLimit)
{
    // Entry 128 covers 254 to 255 MiB and fills the page. The next region starts at 255 MiB and
    // must extend that entry rather than open the extension.
    fw.map = apart(128);
    fw.map.push_back(conventional(127 * 2 * MiB + MiB, MiB)); // grows entry 128
    fw.map.push_back(conventional(300 * MiB, MiB));           // the first entry of the extension
    ASSERT_EQ(run(), EFI_SUCCESS);
    std::vector<E820> e = entries();
    ASSERT_EQ(e.size(), 129u);
    EXPECT_EQ(e[127], (E820{127 * 2 * MiB, 2 * MiB, 1}));
    EXPECT_EQ(e[128], (E820{300 * MiB, MiB, 1}));
    EXPECT_EQ(extension()->len, 20u);
}

TEST_F(ExitBoot, AStaleKeyIsAnsweredWithAFreshMapOnce)
{
    fw.map = small_pc_map();
    fw.map_changes_before_exit = 1;
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    // One fetch for each attempt: a small map fits the first buffer, so no extra call is spent on
    // finding its size.
    EXPECT_EQ(fw.count("GetMemoryMap"), 2u);
    uintptr_t map = (uintptr_t)(((uint64_t)bp.efi_info.efi_memmap_hi << 32) | bp.efi_info.efi_memmap);
    EXPECT_EQ(fw.pools.size(), 1u) << "the refused map went back";
    EXPECT_EQ(fw.pools.count(map), 1u) << "efi_info describes the second map";
}

TEST_F(ExitBoot, FailuresWhileTheFirmwareStillRuns)
{
    // n says which call of the named service fails, counted from 1; refusals is the number of
    // exits answered as stale.
    struct Case {
        const char* what;
        const char* fail;
        int n;
        int refusals;
        int descriptors;
        uint64_t reported_descriptor_size = 0;
        std::string message = "";
    } cases[] = {
        {"refused twice", nullptr, 0, 2, 10},
        {"the map cannot be fetched", "GetMemoryMap", 1, 0, 10},
        {"the extension cannot be allocated", "AllocatePool", 3, 0, 145}, // after the two map buffers
        {"a descriptor size past 32 bits", nullptr, 0, 0, 10, 0x100000000ull,
         "EFI stub: ERROR: Memory map descriptor size out of range\r\n"},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        std::memset(&bp, 0, sizeof bp);
        f.map = apart(c.descriptors);
        f.map_changes_before_exit = c.refusals;
        if (c.fail)
            f.fail_nth(c.fail, c.n, EFI_OUT_OF_RESOURCES);
        if (c.reported_descriptor_size)
            f.reported_descriptor_size = c.reported_descriptor_size;
        // Set to true beforehand, so that finding false shows exit_boot cleared the flag itself.
        ended = true;
        EXPECT_NE(exit_boot(f.image_handle, &bp, &ended), EFI_SUCCESS) << c.what;
        EXPECT_FALSE(ended) << c.what;
        EXPECT_FALSE(f.exited) << c.what;
        EXPECT_TRUE(f.pools.empty()) << c.what << ": the map went back";
        // Even when both are refused there is no third attempt.
        EXPECT_LE(f.count("ExitBootServices"), 2u);
        EXPECT_EQ(f.console_text(), c.message) << c.what;
    }
}

TEST_F(ExitBoot, SizingSettlesWhenEveryPoolBlockChangesTheMap)
{
    // Each live pool block shows as one more descriptor: the map buffer and
    // the extension themselves grow the map they describe.
    fw.pool_in_map = true;
    fw.map = apart(140);
    // Each allocation makes an earlier map and key stale, so the map must be fetched again after
    // the last one. The single ExitBootServices call below shows that the key was current.
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
    std::vector<E820> e = entries();
    ASSERT_EQ(e.size(), 142u) << "140 descriptors, the map buffer and the extension";
    EXPECT_EQ(e.back().type, 1u);
    // 142 entries less the 128 in the page leave 14 for the record.
    EXPECT_EQ(extension()->len, 14u * 20);
}

} // namespace
