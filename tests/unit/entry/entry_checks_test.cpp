// The checks the entry code makes before anything can print, run as they
// are: the 32-bit processor check (verify_long_mode_cpu) with each of its
// vendor steps on a scripted processor, and the memory check both entries
// make before they write into the target region (target_memory_check32/64).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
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
