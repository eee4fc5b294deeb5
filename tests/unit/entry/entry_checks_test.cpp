// The checks the entry code makes before anything can print, run as they
// are: the 32-bit processor check (verify_long_mode_cpu) with each of its
// vendor steps on a scripted processor, and the memory check both entries
// make before they write into the target region (target_memory_check32/64).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "boot_params.h"
#include "boot_params_asm.h"
#include "compat32.h"
#include "hw/cpu.h"

extern "C" {
void verify_long_mode_cpu();
void target_memory_check32();
uint32_t target_memory_check64_call(const boot_params* page, uint64_t start, uint64_t end);
void work_area_check32();
uint32_t work_area_check64_call(const boot_params* page, uint64_t start, uint64_t end, uint64_t records_limit);
}

namespace {

#define NEED_COMPAT32() \
    if (!compat32_available()) GTEST_SKIP() << "this kernel cannot run 32-bit code in a 64-bit process"

// Values the routines must leave as they found them.
constexpr regs32 SENTINELS = {0, 0xb0b0b0b0, 0, 0, 0x51515151, 0xd1d1d1d1, 0xbebebebe, EFLAGS_USER_BITS};

// ---------------------------------------------------------------------------
// The memory check: is [start, end) usable RAM by the page's e820 map?

struct Ram {
    uint64_t addr, size;
    uint32_t type = E820_RAM;
};

struct MemoryCase {
    const char* what;
    std::vector<Ram> map;
    uint64_t start, end;
    bool covered;
    int count = -1; // e820_entries when not the map's size
};

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint64_t T = 16 * MiB, E = 16 * MiB + 0x5c000; // a target and its end

// Low memory for the page: the 32-bit routine reaches it with 32-bit addresses.
alignas(4096) boot_params page;

void fill(const MemoryCase& c)
{
    std::memset(&page, 0, sizeof page);
    uint8_t* map = reinterpret_cast<uint8_t*>(&page) + offsetof(boot_params, e820_map);
    size_t i = 0;
    for (const Ram& r : c.map) {
        e820_entry e{r.addr, r.size, r.type};
        // Entries past the 128 the page holds go where a count above 128 would reach.
        ASSERT_LT(offsetof(boot_params, e820_map) + (i + 1) * sizeof e, sizeof page);
        std::memcpy(map + i++ * sizeof e, &e, sizeof e);
    }
    page.e820_entries = (uint8_t)(c.count >= 0 ? c.count : (int)c.map.size());
}

std::vector<Ram> reserved_then(size_t n, Ram last)
{
    std::vector<Ram> m(n, Ram{T, E - T, E820_RESERVED});
    m.push_back(last);
    return m;
}

const MemoryCase BELOW_4G[] = {
    {"no map: nothing says it is missing", {}, T, E, true},
    {"one entry holding the range", {{0, 0x9fc00}, {MiB, 255 * MiB}}, T, E, true},
    {"RAM ending exactly at the end", {{MiB, E - MiB}}, T, E, true},
    {"RAM ending one byte short", {{MiB, E - MiB - 1}}, T, E, false},
    {"a 16 MiB machine", {{0, 0x9fc00}, {MiB, 0xee0000}, {0xfe0000, 0x20000, E820_RESERVED}}, T, E, false},
    {"RAM starting one byte late", {{T + 1, GiB}}, T, E, false},
    {"entries that meet, out of order", {{T + 0x10000, GiB}, {MiB, T + 0x10000 - MiB}}, T, E, true},
    {"entries that overlap", {{MiB, T}, {T + 0x1000, 0x100000}}, T, E, true},
    {"a reserved hole inside", {{MiB, T + 0x1000 - MiB}, {T + 0x1000, 0x1000, E820_RESERVED}, {T + 0x2000, GiB}},
     T, E, false},
    {"ACPI memory is no RAM", {{MiB, GiB, E820_ACPI}}, T, E, false},
    {"only the page's 128 entries are read", reserved_then(128, {MiB, GiB}), T, E, false, 200},
    {"the 128th entry is read", reserved_then(127, {MiB, GiB}), T, E, true, 200},
    {"an entry reaching past 4 GiB", {{MiB, 8 * GiB}}, 0xfff00000, 0xffffffff, true},
    {"RAM above 4 GiB does not help below it", {{4 * GiB, 4 * GiB}}, T, E, false},
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.what; }

class TargetMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(TargetMemory, Check32AndCheck64Agree)
{
    const MemoryCase& c = GetParam();
    fill(c);
    EXPECT_EQ(target_memory_check64_call(&page, c.start, c.end), c.covered ? 0u : 1u) << "64-bit";

    NEED_COMPAT32();
    regs32 r = SENTINELS;
    r.esi = (uint32_t)(uintptr_t)&page;
    r.eax = (uint32_t)c.start;
    r.edx = (uint32_t)c.end;
    regs32 out = run32(target_memory_check32, r);
    EXPECT_EQ(out.eax, c.covered ? 0u : 1u) << "32-bit";
    EXPECT_EQ(out.ebx, r.ebx);
    EXPECT_EQ(out.esi, r.esi);
    EXPECT_EQ(out.edi, r.edi);
    EXPECT_EQ(out.ebp, r.ebp);
}

INSTANTIATE_TEST_SUITE_P(Maps, TargetMemory, ::testing::ValuesIn(BELOW_4G),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST(TargetMemory64, RangesAboveFourGigabytes)
{
    // A 64-bit loader may place the image high: the 64-bit check reads the
    // whole of every entry.
    const MemoryCase cases[] = {
        {"RAM above 4 GiB holding the range", {{4 * GiB, 2 * GiB}}, 5 * GiB, 5 * GiB + E, true},
        {"beyond the end of that RAM", {{4 * GiB, 2 * GiB}}, 6 * GiB - MiB, 6 * GiB + MiB, false},
        {"an entry running to the top of the address space", {{4 * GiB, ~0ull - 4 * GiB + 1}}, 5 * GiB, ~0ull,
         true},
    };
    for (const MemoryCase& c : cases) {
        fill(c);
        EXPECT_EQ(target_memory_check64_call(&page, c.start, c.end), c.covered ? 0u : 1u) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The work-area check: does the page, the initrd, the command line or a
// setup_data record lie inside [start, end)? What the routines read (the
// command line, the records) lies in `arena`, below 4 GiB.

alignas(4096) uint8_t arena[0x3000];
constexpr uint32_t RECORDS = 300; // 16-byte records from arena + 0x1000
constexpr uint64_t OWN_MAP_END = 4 * GiB;

uint64_t arena_at(uint32_t offset) { return (uint64_t)(uintptr_t)(arena + offset); }
uint64_t record_at(uint32_t i) { return arena_at(0x1000 + 16 * i); }
uint64_t page_at() { return (uint64_t)(uintptr_t)&page; }

// Record i of a chain of n, each with no data, the last one's next as given.
void chain(uint32_t n, uint64_t last_next = 0)
{
    for (uint32_t i = 0; i < n; ++i) {
        setup_data r{};
        r.next = i + 1 < n ? record_at(i + 1) : last_next;
        std::memcpy(arena + 0x1000 + 16 * i, &r, sizeof r);
    }
    page.hdr.setup_data = record_at(0);
}

void set_initrd(uint64_t addr, uint64_t size)
{
    page.hdr.ramdisk_image = (uint32_t)addr;
    page.ext_ramdisk_image = (uint32_t)(addr >> 32);
    page.hdr.ramdisk_size = (uint32_t)size;
    page.ext_ramdisk_size = (uint32_t)(size >> 32);
}

void set_cmdline(uint64_t addr)
{
    page.hdr.cmd_line_ptr = (uint32_t)addr;
    page.ext_cmd_line_ptr = (uint32_t)(addr >> 32);
}

struct AreaCase {
    const char* what;
    std::function<void()> hand_over;          // fills the page (and the arena)
    std::function<std::pair<uint64_t, uint64_t>()> area;
    bool inside;
};

std::pair<uint64_t, uint64_t> at(uint64_t start, uint64_t size) { return {start, start + size}; }

const char TEXT[] = "console=ttyS0"; // 13 bytes and its NUL, at arena + 0x100
void text_at_0x100() { std::memcpy(arena + 0x100, TEXT, sizeof TEXT); set_cmdline(arena_at(0x100)); }

const AreaCase AREA_CASES[] = {
    {"nothing handed over", [] {}, [] { return at(16 * MiB, 16 * MiB); }, false},
    {"the page inside", [] {}, [] { return at(page_at() + 0x800, 0x1000); }, true},
    {"the page ending at the start", [] {}, [] { return at(page_at() + 0x1000, 0x1000); }, false},
    {"the page starting at the end", [] {}, [] { return at(page_at() - 0x1000, 0x1000); }, false},
    {"the initrd's last byte at the start", [] { set_initrd(T - 0x1000, 0x1001); }, [] { return at(T, E - T); },
     true},
    {"the initrd ending at the start", [] { set_initrd(T - 0x1000, 0x1000); }, [] { return at(T, E - T); }, false},
    {"the initrd's first byte at the end's last", [] { set_initrd(E - 1, 0x1000); }, [] { return at(T, E - T); },
     true},
    {"the initrd starting at the end", [] { set_initrd(E, 0x1000); }, [] { return at(T, E - T); }, false},
    {"an initrd of size 0 inside", [] { set_initrd(T + 0x1000, 0); }, [] { return at(T, E - T); }, false},
    {"the initrd's high half puts it above 4 GiB", [] { set_initrd(4 * GiB + T, 0x1000); },
     [] { return at(T, E - T); }, false},
    {"a size's high half runs it from below over the area", [] { set_initrd(T - 0x1000, 4 * GiB); },
     [] { return at(T, E - T); }, true},
    {"an initrd whose end passes 4 GiB in 32 bits", [] { set_initrd(0xfff00000, 0x200000); },
     [] { return at(0xffe00000, 0x100000); }, false},
    {"an initrd passing 4 GiB from inside the area", [] { set_initrd(0xfff00000, 0x200000); },
     [] { return at(0xffe00000, 0x100001); }, true},
    {"the command line's NUL just below the start", text_at_0x100,
     [] { return at(arena_at(0x100 + sizeof TEXT), 0x100); }, false},
    {"the command line's NUL at the start", text_at_0x100,
     [] { return at(arena_at(0x100 + sizeof TEXT - 1), 0x100); }, true},
    {"the command line starting inside", [] { set_cmdline(T + 0x10); }, [] { return at(T, E - T); }, true},
    {"the command line starting at the end", [] { set_cmdline(E); }, [] { return at(T, E - T); }, false},
    {"no command line: cmd_line_ptr 0", [] {}, [] { return at(0, 0x1000); }, false},
    {"the command line's high half puts it above 4 GiB", [] { set_cmdline(4 * GiB + T); },
     [] { return at(T, E - T); }, false},
    {"the second record inside", [] { chain(2); }, [] { return at(record_at(1) + 15, 0x10); }, true},
    {"the chain ending below the area", [] { chain(2); }, [] { return at(record_at(2), 0x10); }, false},
    {"a record's data reaching the area", [] {
         chain(2);
         reinterpret_cast<setup_data*>(arena + 0x1000)->len = 17; // over the second record and one byte on
     }, [] { return at(record_at(2), 0x10); }, true},
    {"a chain that loops, outside the area", [] { chain(3, record_at(0)); },
     [] { return at(record_at(3), 0x100); }, false},
    {"the 256th record inside", [] { chain(RECORDS); }, [] { return at(record_at(255), 0x10); }, true},
    {"the 257th record is not followed", [] { chain(RECORDS); }, [] { return at(record_at(256), 0x10); }, false},
    {"a record whose header would pass 4 GiB is not read", [] { page.hdr.setup_data = 0xfffffff8; },
     [] { return at(0xfff00000, 0x100000 - 1); }, false},
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.what; }

class WorkArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(WorkArea, Check32AndCheck64Agree)
{
    const AreaCase& c = GetParam();
    std::memset(&page, 0, sizeof page);
    std::memset(arena, 0, sizeof arena);
    c.hand_over();
    const auto [start, end] = c.area();
    EXPECT_EQ(work_area_check64_call(&page, start, end, OWN_MAP_END), c.inside ? 1u : 0u) << "64-bit";

    NEED_COMPAT32();
    regs32 r = SENTINELS; // the direction flag set, among others
    r.esi = (uint32_t)(uintptr_t)&page;
    r.eax = (uint32_t)start;
    r.edx = (uint32_t)end;
    regs32 out = run32(work_area_check32, r);
    EXPECT_EQ(out.eax, c.inside ? 1u : 0u) << "32-bit";
    EXPECT_EQ(out.ebx, r.ebx);
    EXPECT_EQ(out.esi, r.esi);
    EXPECT_EQ(out.edi, r.edi);
    EXPECT_EQ(out.ebp, r.ebp);
}

INSTANTIATE_TEST_SUITE_P(HandedOver, WorkArea, ::testing::ValuesIn(AREA_CASES),
                         [](const ::testing::TestParamInfo<AreaCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST(WorkArea64, AboveFourGigabytesAndTheRecordsLimit)
{
    // A 64-bit loader's area and what it hands over may lie above 4 GiB; the
    // records are followed only as far as the limit the body gives.
    const AreaCase cases[] = {
        {"an initrd above 4 GiB inside", [] { set_initrd(5 * GiB + 0x1000, 0x1000); },
         [] { return at(5 * GiB, 16 * MiB); }, true},
        {"a command line above 4 GiB starting inside", [] { set_cmdline(5 * GiB + 0x10); },
         [] { return at(5 * GiB, 16 * MiB); }, true},
        {"an initrd running to the top of the address space", [] { set_initrd(5 * GiB - 0x1000, ~0ull - 5 * GiB); },
         [] { return at(5 * GiB, 16 * MiB); }, true},
    };
    for (const AreaCase& c : cases) {
        std::memset(&page, 0, sizeof page);
        c.hand_over();
        const auto [start, end] = c.area();
        EXPECT_EQ(work_area_check64_call(&page, start, end, OWN_MAP_END), c.inside ? 1u : 0u) << c.what;
    }
    // A record that ends past the limit ends the walk before it is tested.
    const struct {
        uint64_t limit;
        bool inside;
    } limits[] = {{record_at(2), true}, {record_at(2) - 1, false}};
    for (const auto& l : limits) {
        std::memset(&page, 0, sizeof page);
        std::memset(arena, 0, sizeof arena);
        chain(2);
        EXPECT_EQ(work_area_check64_call(&page, record_at(1), record_at(1) + 1, l.limit), l.inside ? 1u : 0u)
            << "limit " << std::hex << l.limit;
    }
}

// ---------------------------------------------------------------------------
// The 32-bit processor check.

constexpr uint32_t W0_ALL = 0x07008161 | 0x10; // the required bits and TSC
constexpr uint32_t LM = 1u << 29;
constexpr uint32_t SSE = 1u << 25, SSE2 = 1u << 26, CMOV = 1u << 15;
constexpr uint32_t MISC_ENABLE = 0x1a0, HWCR = 0xc0010015;
constexpr uint64_t XD_DISABLE = 1ull << 34;
constexpr uint64_t MISC_VALUE = 0x00000040'00850089ull | XD_DISABLE;

host::FakeCpu processor(const char* vendor, uint32_t leaf1_eax, uint32_t edx = W0_ALL, uint32_t ext_edx = LM,
                        uint32_t max_leaf = 0xd)
{
    host::FakeCpu c;
    c.set_vendor(max_leaf, vendor);
    c.set_leaf(1, leaf1_eax, 0, 0, edx);
    c.set_leaf(0x80000000, 0x80000008, 0, 0, 0);
    c.set_leaf(0x80000001, 0, 0, 0, ext_edx);
    c.msrs[MISC_ENABLE] = MISC_VALUE;
    c.msrs[HWCR] = 0x00000000'00008010ull;
    return c;
}

using Writes = std::vector<std::pair<uint32_t, uint64_t>>;

struct CpuCase {
    const char* what;
    host::FakeCpu cpu;
    uint32_t result; // 0: long mode usable
    Writes writes;
};

// AMD parts may have SSE switched off in HWCR bit 15: clearing it makes
// leaf 1 report `gives` again.
host::FakeCpu amd_with_sse_off(uint32_t missing, uint32_t gives)
{
    host::FakeCpu c = processor("AuthenticAMD", 0x00100f42, W0_ALL & ~missing);
    c.on_wrmsr = [gives](host::FakeCpu& cpu, uint32_t msr, uint64_t v) {
        if (msr == HWCR && !(v & 0x8000))
            cpu.leaves[1].edx |= gives;
    };
    return c;
}

host::FakeCpu with(host::FakeCpu c, uint32_t msr, uint64_t value)
{
    c.msrs[msr] = value;
    return c;
}

host::FakeCpu ext_max(host::FakeCpu c, uint32_t eax)
{
    c.leaves[0x80000000].eax = eax;
    return c;
}

const Writes CLEAR_XD = {{MISC_ENABLE, MISC_VALUE & ~XD_DISABLE}};
const Writes ENABLE_SSE = {{HWCR, 0x10}};

TEST(VerifyLongModeCpu, VendorStepsAndRequiredFeatures)
{
    NEED_COMPAT32();
    const CpuCase cases[] = {
        // Intel: XD-disable is cleared from family 6 model 0xd on, and for
        // every family above 6 (the extended family counts).
        {"Intel family 6 model 0xd", processor("GenuineIntel", 0x06d0), 0, CLEAR_XD},
        {"Intel family 6 model 0xe", processor("GenuineIntel", 0x06e8), 0, CLEAR_XD},
        {"Intel family 6 model 0xc", processor("GenuineIntel", 0x06c0), 0, {}},
        {"Intel family 6 model 9", processor("GenuineIntel", 0x0695), 0, {}},
        {"Intel family 6, extended model 1, model 0xa", processor("GenuineIntel", 0x000106a5), 0, CLEAR_XD},
        {"Intel family 6, extended model 3, model 0", processor("GenuineIntel", 0x00030600), 0, CLEAR_XD},
        {"Intel family 15", processor("GenuineIntel", 0x0f41), 0, CLEAR_XD},
        {"Intel family 15, extended family 1", processor("GenuineIntel", 0x00100f00), 0, CLEAR_XD},
        {"Intel family 5", processor("GenuineIntel", 0x0543), 0, {}},
        {"Intel with XD-disable already clear: read, not written",
         with(processor("GenuineIntel", 0x06e8), MISC_ENABLE, MISC_VALUE & ~XD_DISABLE), 0, {}},
        {"AMD family 6 model 0xd: no XD step", processor("AuthenticAMD", 0x06d0), 0, {}},
        {"another vendor", processor("CentaurHauls", 0x06f8), 0, {}},
        // Leaf 0's maximum above 0xffff: the check still reads leaf 1.
        {"max leaf above 0xffff", processor("GenuineIntel", 0x0695, W0_ALL, LM, 0x10000), 0, {}},
        {"max leaf 0", processor("GenuineIntel", 0x0695, W0_ALL, LM, 0), 1, {}},
        // AMD: with only SSE/SSE2 missing HWCR bit 15 is cleared once and
        // leaf 1 read again.
        {"AMD with SSE off in HWCR", amd_with_sse_off(SSE | SSE2, SSE | SSE2), 0, ENABLE_SSE},
        {"AMD whose SSE2 stays off: one try", amd_with_sse_off(SSE | SSE2, SSE), 1, ENABLE_SSE},
        {"AMD without CMOV: no SSE step", amd_with_sse_off(CMOV | SSE, SSE), 1, {}},
        {"Intel without SSE: no SSE step", processor("GenuineIntel", 0x0695, W0_ALL & ~SSE), 1, {}},
        {"no long mode", processor("GenuineIntel", 0x0695, W0_ALL, 0), 1, {}},
        {"no extended leaf 0x80000001", ext_max(processor("GenuineIntel", 0x0695), 0x80000000), 1, {}},
    };
    for (const CpuCase& c : cases) {
        host::FakeCpu cpu = c.cpu;
        host::set_cpu(&cpu);
        regs32 out = run32(verify_long_mode_cpu, SENTINELS);
        host::set_cpu(nullptr);
        EXPECT_EQ(out.eax, c.result) << c.what;
        EXPECT_EQ(cpu.msr_writes, c.writes) << c.what;
        // ESI and EBP (the entry's page and load address), EBX, EDI and the flags kept.
        EXPECT_EQ(out.esi, SENTINELS.esi) << c.what;
        EXPECT_EQ(out.ebp, SENTINELS.ebp) << c.what;
        EXPECT_EQ(out.ebx, SENTINELS.ebx) << c.what;
        EXPECT_EQ(out.edi, SENTINELS.edi) << c.what;
        EXPECT_EQ(out.eflags & EFLAGS_USER_BITS, SENTINELS.eflags & EFLAGS_USER_BITS) << c.what;
    }
}

} // namespace
