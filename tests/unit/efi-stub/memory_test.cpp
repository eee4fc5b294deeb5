// The memory map fetch and the placement routines: the stub picks the address
// from the map and claims exactly it.
#include "support.h"

namespace {

// The constructor fills the context for fw, so tests that use the member firmware can call the
// stub at once. Table tests build a FakeFirmware per row and call fill(f), after which st() yields
// that row's system table; a stub call made before fill(f) would still go to the earlier firmware.
class Memory : public EfiTest {
protected:
    Memory() { fill(); }
    std::vector<std::string> page_claims() const { return fw.matching("AllocatePages"); }
};

TEST_F(Memory, FetchOffersOneDescriptorMoreThanTheFirmwareAskedFor)
{
    // 50 descriptors of 40 bytes: 2,000 bytes.
    fw.descriptor_size = 40;
    fw.descriptor_version = 7;
    for (int i = 0; i < 50; i++)
        fw.map.push_back(conventional(0x100000 + i * 0x10000ull, 0x8000));
    efi_memory_descriptor* map = nullptr;
    uint64_t size = 0, dsize = 0, key = 0;
    uint32_t version = 0;
    ASSERT_EQ(efi_fetch_memory_map(st(), &map, &size, &dsize, &version, &key), EFI_SUCCESS);
    // The first offer is 1320 bytes, also when descriptors are 48 bytes, as a later test shows.
    // The 2,000-byte map does not fit, so the second offer is the reported size plus one
    // descriptor: 2000 + 40 = 2040.
    EXPECT_EQ(fw.matching("GetMemoryMap"), (std::vector<std::string>{"GetMemoryMap 1320", "GetMemoryMap 2040"}));
    EXPECT_EQ(fw.matching("AllocatePool"), (std::vector<std::string>{"AllocatePool 1320", "AllocatePool 2040"}));
    EXPECT_EQ(fw.count("FreePool"), 1u) << "the short buffer goes back";
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(dsize, 40u);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(key, fw.map_key);
    EXPECT_EQ(fw.pools.count((uintptr_t)map), 1u) << "the caller owns the buffer";
    // Plain indexing works here because the 40-byte descriptors match the record's own size. The
    // last entry starts at 0x100000 + 0x310000 = 0x410000, which shows the map arrived whole.
    EXPECT_EQ(map[49].physical_start, 0x100000 + 49 * 0x10000ull);
}

TEST_F(Memory, FetchFailuresLeaveNoBuffer)
{
    struct Case {
        const char* what;
        const char* fail;
        efi_status_t status;
        // The stride the firmware reports. At 24 bytes it is smaller than the record the stub
        // reads from each entry, so the fetch must refuse the map although GetMemoryMap itself
        // succeeded.
        uint32_t descriptor_size;
        efi_status_t expected;
    } cases[] = {
        {"pool refused", "AllocatePool", EFI_OUT_OF_RESOURCES, 48, EFI_OUT_OF_RESOURCES},
        {"map refused", "GetMemoryMap", EFI_INVALID_PARAMETER, 48, EFI_INVALID_PARAMETER},
        {"descriptors smaller than the record", nullptr, 0, 24, EFI_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        // Six regions of 48 bytes take 288 bytes, so the first offer is large enough and the
        // injected failure alone decides the result.
        f.map = small_pc_map();
        f.descriptor_size = c.descriptor_size;
        if (c.fail)
            f.fail_nth(c.fail, 1, c.status);
        efi_memory_descriptor* map = nullptr;
        uint64_t size, dsize;
        EXPECT_EQ(efi_fetch_memory_map(st(), &map, &size, &dsize, nullptr, nullptr), c.expected) << c.what;
        // In the last two rows the buffer was already allocated when the fetch failed, so an empty
        // pool list shows that it was freed on the way out.
        EXPECT_TRUE(f.pools.empty()) << c.what;
    }
}

TEST_F(Memory, AFetchSettlesOnAGrowingMapAndEndsOnOneThatNeverFits)
{
    struct Case {
        const char* what;
        int growth; // descriptors each pool allocation adds
        bool always_too_small;
        efi_status_t status;
        std::vector<std::string> offers; // the GetMemoryMap calls
        std::string message;
    } cases[] = {
        {"one 48-byte descriptor more per allocation", 1, false, EFI_SUCCESS,
         {"GetMemoryMap 1320", "GetMemoryMap " + std::to_string(49 * 48 + 48)}, ""},
        {"every answer EFI_BUFFER_TOO_SMALL", 0, true, EFI_BUFFER_TOO_SMALL, {}, 
         "EFI stub: ERROR: Memory map keeps outgrowing its buffer\r\n"},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        // With a growth of 1, the first allocation makes 49 descriptors, 2352 bytes, which
        // overflow the 1320 offered. The second offer is 2352 + 48 = 2400, and its own allocation
        // adds a 50th descriptor, so the map now needs exactly 2400 bytes. Without the spare
        // descriptor the second try would fail too.
        for (int i = 0; i < 48; i++)
            f.map.push_back(conventional(0x100000 + i * 0x10000ull, 0x8000));
        f.descriptors_per_pool_allocation = c.growth;
        // Occurrence 0 makes each matching call fail, where 1 or 2 picks a single one.
        if (c.always_too_small)
            f.fail_nth("GetMemoryMap", 0, EFI_BUFFER_TOO_SMALL);
        efi_memory_descriptor* map = nullptr;
        uint64_t size = 0, dsize = 0;
        EXPECT_EQ(efi_fetch_memory_map(st(), &map, &size, &dsize, nullptr, nullptr), c.status) << c.what;
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(f.matching("GetMemoryMap"), c.offers) << c.what;
            EXPECT_EQ(size, 50u * 48) << c.what << ": the map as it stands after the second allocation";
            EXPECT_EQ(f.pools.size(), 1u) << c.what;
        } else {
            // The retry loop is bounded: after EFI_SETTLE_TRIES answers of "too small" the fetch
            // frees its buffer, prints the message and returns the firmware's status.
            EXPECT_EQ(f.count("GetMemoryMap"), (size_t)EFI_SETTLE_TRIES) << c.what;
            EXPECT_TRUE(f.pools.empty()) << c.what;
        }
        EXPECT_EQ(f.console_text(), c.message) << c.what;
    }
}

TEST_F(Memory, EveryWalkStepsByTheReportedDescriptorSize)
{
    // A walk that steps by the size of the 40-byte record passes at 40 but reads the later entries
    // at wrong offsets at 48 and 64. The usable region comes third, so both placements have to
    // step correctly to reach it.
    for (uint32_t dsize : {40u, 48u, 64u}) {
        FakeFirmware f;
        fill(f);
        f.descriptor_size = dsize;
        f.map = {region(0, 0x100000, EfiBootServicesData), region(0x100000, 0x100000, EfiLoaderCode),
                 conventional(0x200000, 0x400000), region(0x600000, 0x200000, EfiACPIReclaimMemory)};
        uint64_t low = 0, high = 0;
        EXPECT_EQ(efi_alloc_low(st(), 0x3000, 0, &low), EFI_SUCCESS) << dsize;
        EXPECT_EQ(low, 0x200000u) << dsize;
        EXPECT_EQ(efi_alloc_high(st(), 0x3000, 0, &high, ~0ull), EFI_SUCCESS) << dsize;
        // The region ends at 0x600000, and 0x600000 - 0x3000 = 0x5fd000. The low claim sits at the
        // other end of the region and does not disturb this one.
        EXPECT_EQ(high, 0x5fd000u) << dsize;
    }
}

struct Placement {
    const char* what;
    std::vector<Region> map;
    // Size is in bytes and is rounded up to whole pages for the claim; alignment 0 asks for
    // nothing beyond page alignment. The low-placement rows set ceiling to 0 and do not pass it
    // on.
    uint64_t size, alignment, ceiling;
    efi_status_t status;
    std::string claim; // the AllocatePages that succeeded
};

TEST_F(Memory, HighPlacementTakesTheHighestFittingAlignedBlockBelowTheCeiling)
{
    // The block's start is the lower of region end and ceiling, minus the size, rounded down to
    // the alignment. First row: 0x7fffffff - 0x400000 = 0x7fbfffff, rounded to 0x7fbff000.
    // Rounding may drop below the region: 0x1201000 - 0x100000 = 0x1101000 becomes 0x1000000,
    // under the start 0x1001000, so nothing fits. The size near 2^64 would wrap to 0 when rounded
    // up to pages. The last region's 2^52 pages span 2^64 bytes, more than the byte-based helpers
    // can express, so it is written out and its end has to be capped by the ceiling.
    const Placement cases[] = {
        {"4 MiB below 0x7fffffff", {conventional(0x100000, 2 * GiB - 0x100000)}, 4 * MiB, 4096, 0x7fffffff,
         EFI_SUCCESS, "AllocatePages 0x7fbff000 1024"},
        {"the highest region wins whatever the map order",
         {conventional(0x40000000, 16 * MiB), conventional(0x1000000, 16 * MiB)}, 1 * MiB, 4096, ~0ull,
         EFI_SUCCESS, "AllocatePages 0x40f00000 256"},
        {"2 MiB alignment", {conventional(0x1000000, 0x300000)}, 1 * MiB, 2 * MiB, ~0ull, EFI_SUCCESS,
         "AllocatePages 0x1200000 256"},
        {"a size that is no page multiple is claimed as whole pages, fitted exactly",
         {conventional(0x10000, 0x2000)}, 5000, 0, ~0ull, EFI_SUCCESS, "AllocatePages 0x10000 2"},
        {"never address 0", {conventional(0, 0x2000)}, 0x2000, 4096, ~0ull, EFI_NOT_FOUND, ""},
        {"never below the region's start", {conventional(0x1001000, 0x200000)}, 1 * MiB, 2 * MiB, ~0ull,
         EFI_NOT_FOUND, ""},
        {"only conventional memory with enough pages",
         {region(0x1000000, 64 * MiB, EfiBootServicesData), conventional(0x200000, 0x1000)}, 0x2000, 0, ~0ull,
         EFI_NOT_FOUND, ""},
        {"a ceiling below every region", {conventional(0x10000000, 16 * MiB)}, 4096, 0, 0xfffffff, EFI_NOT_FOUND,
         ""},
        {"a size within a page of 2^64", {conventional(0x100000, 16 * MiB)}, ~0ull - 100, 0, ~0ull, EFI_NOT_FOUND,
         ""},
        {"a free region of exactly the requested size",
         {conventional(0x1000000, 0x3000), conventional(0x400000, 0x2000)}, 0x3000, 4096, ~0ull, EFI_SUCCESS,
         "AllocatePages 0x1000000 3"},
        {"a region that runs past 2^64", {{0xfffffffffff00000ull, 1ull << 52, EfiConventionalMemory}}, 0x1000, 0,
         ~0ull, EFI_SUCCESS, "AllocatePages 0xffffffffffffe000 1"},
    };
    for (const Placement& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = c.map;
        // A value that is not page aligned cannot be mistaken for a placement, so the failing rows
        // can show that the output was left alone.
        uint64_t address = 0x5a5a;
        EXPECT_EQ(efi_alloc_high(st(), c.size, c.alignment, &address, c.ceiling), c.status) << c.what;
        std::vector<std::string> claims = f.matching("AllocatePages");
        if (c.status == EFI_SUCCESS) {
            ASSERT_EQ(claims.size(), 1u) << c.what;
            EXPECT_EQ(claims[0], c.claim) << c.what;
            // "AllocatePages " is 14 characters long, so this cuts out the address between that
            // prefix and the next space and compares it with the one returned.
            EXPECT_EQ(host::efi::hex(address), c.claim.substr(14, c.claim.find(' ', 14) - 14)) << c.what;
        } else {
            // A failing row makes no claim: the search rules the regions out from the map alone.
            EXPECT_TRUE(claims.empty()) << c.what;
            EXPECT_EQ(address, 0x5a5au) << c.what;
        }
        EXPECT_TRUE(f.pools.empty()) << c.what << ": the map goes back";
    }
}

TEST_F(Memory, HighPlacementLooksBelowARefusedBlock)
{
    fw.map = {conventional(0x1000000, 64 * MiB)};
    fw.fail_nth("AllocatePages", 1, EFI_NOT_FOUND);
    fw.fail_nth("AllocatePages", 2, EFI_NOT_FOUND);
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_high(st(), 3 * MiB, 0, &address, ~0ull), EFI_SUCCESS);
    // The region ends at 0x5000000, so the first try is 0x5000000 - 0x300000 = 0x4d00000. Each
    // refusal moves the next try down by the whole block, 0x300000, rather than by one page.
    EXPECT_EQ(page_claims(), (std::vector<std::string>{"AllocatePages 0x4d00000 768", "AllocatePages 0x4a00000 768",
                                                       "AllocatePages 0x4700000 768"}));
    EXPECT_EQ(address, 0x4700000u);
    EXPECT_EQ(fw.count("GetMemoryMap"), 1u) << "the same map serves every try";
}

TEST_F(Memory, LowPlacementTakesTheFirstFitInMapOrder)
{
    // The lowest aligned address in a region is tried, but never 0, so a region at 0 starts at the
    // first multiple of the alignment. In the fourth row 0x101000 rounds up to 0x200000, which
    // leaves 0x101000 bytes before the region's end at 0x301000, less than the 0x200000 wanted.
    const Placement cases[] = {
        {"a region at 0 yields the alignment itself", {conventional(0, 8 * MiB)}, 4096, 4096, 0, EFI_SUCCESS,
         "AllocatePages 0x1000 1"},
        {"a region at 0 with 2 MiB alignment", {conventional(0, 8 * MiB)}, 4096, 2 * MiB, 0, EFI_SUCCESS,
         "AllocatePages 0x200000 1"},
        {"map order, not address order", {conventional(0x40000000, 16 * MiB), conventional(0x100000, 16 * MiB)},
         16 * KiB, 1, 0, EFI_SUCCESS, "AllocatePages 0x40000000 4"},
        {"a region too small once aligned is passed over",
         {conventional(0x101000, 0x200000), conventional(0x400000, 0x400000)}, 0x200000, 0x200000, 0, EFI_SUCCESS,
         "AllocatePages 0x400000 512"},
        {"an empty map", {}, 4096, 0, 0, EFI_NOT_FOUND, ""},
        {"no conventional memory", {region(0x100000, 16 * MiB, EfiBootServicesCode)}, 4096, 0, 0, EFI_NOT_FOUND,
         ""},
    };
    for (const Placement& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = c.map;
        uint64_t address = 0x5a5a;
        EXPECT_EQ(efi_alloc_low(st(), c.size, c.alignment, &address), c.status) << c.what;
        std::vector<std::string> claims = f.matching("AllocatePages");
        if (c.status == EFI_SUCCESS) {
            ASSERT_FALSE(claims.empty()) << c.what;
            // Refused attempts are logged as well, so the last claim is the one that has to match.
            EXPECT_EQ(claims.back(), c.claim) << c.what;
        } else {
            EXPECT_EQ(address, 0x5a5au) << c.what;
        }
        EXPECT_TRUE(f.pools.empty()) << c.what;
    }
}

TEST_F(Memory, LowPlacementGoesOnAfterARefusalAndReportsNotFoundWhenAllAreRefused)
{
    fw.map = {conventional(0x100000, 1 * MiB), conventional(0x400000, 1 * MiB), conventional(0x800000, 1 * MiB)};
    // The pattern includes the address, so only the claim at the first region is refused and the
    // search has to move on to the second.
    fw.fail_nth("AllocatePages 0x100000", 1, EFI_NOT_FOUND);
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_low(st(), 4096, 0, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x400000u);

    fw.fail_nth("AllocatePages", 0, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_alloc_low(st(), 4096, 0, &address), EFI_NOT_FOUND) << "whatever the last refusal said";
}

TEST_F(Memory, LowPlacementWithinAFloorAndACeiling)
{
    // Each row runs with 2 MiB alignment, a floor of 16 MiB and a ceiling of 4 GiB. The start is
    // the higher of region start and floor, rounded up: 0x1001000 becomes 0x1200000. The ceiling
    // is exclusive: 0xfe000000 + 32 MiB ends at 0x100000000 and fits, while 0xff000000 + 32 MiB
    // ends at 0x101000000 and does not.
    struct Case {
        const char* what;
        std::vector<Region> map;
        uint64_t size;
        efi_status_t status;
        uint64_t address;
    } cases[] = {
        {"below the floor is passed over",
         {conventional(0x100000, 15 * MiB), conventional(0x1400000, 64 * MiB)}, 8 * MiB, EFI_SUCCESS, 0x1400000},
        {"a region across the floor starts at it", {conventional(0x100000, 64 * MiB)}, 8 * MiB, EFI_SUCCESS,
         0x1000000},
        {"the floor raised to the alignment", {conventional(0x1001000, 64 * MiB)}, 8 * MiB, EFI_SUCCESS,
         0x1200000},
        {"the whole block below the ceiling", {conventional(0xff000000, 80 * MiB)}, 32 * MiB, EFI_NOT_FOUND, 0},
        {"ending exactly at the ceiling", {conventional(0xfe000000, 80 * MiB)}, 32 * MiB, EFI_SUCCESS,
         0xfe000000},
        {"only memory above the ceiling", {conventional(0x100000000, 1 * GiB)}, 8 * MiB, EFI_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = c.map;
        uint64_t address = 0;
        EXPECT_EQ(efi_alloc_low_within(st(), c.size, 2 * MiB, 16 * MiB, 4 * GiB, &address), c.status) << c.what;
        if (c.status == EFI_SUCCESS)
            EXPECT_EQ(address, c.address) << c.what;
        else
            EXPECT_EQ(f.count("AllocatePages"), 0u) << c.what;
    }
}

TEST_F(Memory, ReleaseFreesWholePagesAndNothingForSizeZero)
{
    fw.map = small_pc_map();
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_low(st(), 5000, 0, &address), EFI_SUCCESS);
    size_t before = fw.calls.size();
    efi_release_pages(st(), 0, address);
    EXPECT_EQ(fw.calls.size(), before) << "size 0 makes no firmware call";
    // The caller passes the same byte size as at allocation; 5000 bytes round up to 2 pages in
    // both directions, so the claimed block is given back whole.
    efi_release_pages(st(), 5000, address);
    EXPECT_EQ(fw.calls.back(), "FreePages " + host::efi::hex(address) + " 2");
    EXPECT_TRUE(fw.page_blocks.empty());
}

} // namespace
