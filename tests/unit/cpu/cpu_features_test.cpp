// cpu_check_level, the vendor enabling steps, the FPU probe and
// cpu_has_feature on fake processors.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cpu_features.h"
#include "hw/cpu.h"

namespace {

// TSC is added although it is not required, so that cpu_has_feature can be asked about a bit
// outside the required set. The other bits are 0, 5, 6, 8, 15, 24, 25 and 26.
constexpr uint32_t W0_ALL = 0x07008161 | 0x10; // the required bits and TSC
constexpr uint32_t LM = 1u << 29;
constexpr uint32_t CMOV = 1u << 15, SSE = 1u << 25, SSE2 = 1u << 26, CX8 = 1u << 8;

// Builds a processor with basic leaves up to 0xd and extended leaves up to 0x80000008. edx and ecx
// are those of leaf 1; ext_edx is that of leaf 0x80000001, where the long mode bit is found.
host::FakeCpu make_cpu(const char* vendor, uint32_t leaf1_eax, uint32_t edx, uint32_t ext_edx,
                       uint32_t ecx = 0)
{
    host::FakeCpu c;
    c.set_vendor(0xd, vendor);
    c.set_leaf(1, leaf1_eax, 0, ecx, edx);
    c.set_leaf(0x80000000, 0x80000008, 0, 0, 0);
    c.set_leaf(0x80000001, 0, 0, 0x1, ext_edx);
    return c;
}

// missing is not a copy: when set, it points at the global cpu_missing_words, which a later check
// may overwrite. Read it before checking another processor.
struct CheckResult {
    int result, level, required;
    const uint32_t* missing;
};

// level and required start at -7, a value no case expects, so an output that is not written makes
// the comparison fail. The processor is detached before returning because the caller owns it; code
// that runs afterwards has to attach it again.
CheckResult check(host::FakeCpu& c)
{
    host::set_cpu(&c);
    CheckResult r{};
    r.level = r.required = -7;
    r.result = cpu_check_level(&r.level, &r.required, &r.missing);
    host::set_cpu(nullptr);
    return r;
}

struct LevelCase {
    const char* what;
    host::FakeCpu cpu;
    int result, level;
    uint32_t missing0, missing1; // expected cpu_missing_words[0..1]; both 0: null pointer
};

TEST(CpuCheckLevel, LevelAndMissingFeatures)
{
    host::FakeCpu no_cpuid_486;                   // AC toggles, ID does not
    no_cpuid_486.changeable_flags = 0x40000;
    host::FakeCpu no_cpuid_386 = no_cpuid_486;    // neither toggles, no FPU
    no_cpuid_386.changeable_flags = 0;
    no_cpuid_386.fpu = false;
    host::FakeCpu huge_max = make_cpu("GenuineIntel", 0x0663, W0_ALL, LM);
    // Leaf 0 reports a highest leaf of 0x10000, which is rejected as implausible, so the bits in
    // leaf 1 count as absent. The extended leaves are still read, which is why the level is 64
    // with only the FPU bit found.
    huge_max.leaves[0].eax = 0x10000; // leaf 1 is then not read
    host::FakeCpu no_ext = make_cpu("GenuineIntel", 0x0663, W0_ALL, LM);
    // The highest extended leaf is the base leaf itself, so 0x80000001 must not be read and LM is
    // reported missing although the fake has it set there.
    no_ext.leaves[0x80000000].eax = 0x80000000;

    // The level is 64 when long mode is present, otherwise the family, or 3 or 4 without CPUID.
    // For example 0x0f29 has family 15, but 0x0f41 with LM gives 64 even when other features are
    // missing. Without CPUID, 0x07008160 against 0x07008161 differs in bit 0, the FPU, which is
    // found by probing.
    const LevelCase cases[] = {
        {"x86-64 Intel", make_cpu("GenuineIntel", 0x000306a9, W0_ALL, LM), 0, 64, 0, 0},
        {"32-bit family 6", make_cpu("GenuineIntel", 0x0695, W0_ALL, 0), -1, 6, 0, LM},
        {"32-bit family 15", make_cpu("GenuineIntel", 0x0f29, W0_ALL, 0), -1, 15, 0, LM},
        {"no CPUID, AC toggles", no_cpuid_486, -1, 4, 0x07008160, LM},
        {"no CPUID, no AC, no FPU", no_cpuid_386, -1, 3, 0x07008161, LM},
        {"long mode without cmov and sse2", make_cpu("GenuineIntel", 0x0f41, W0_ALL & ~(CMOV | SSE2), LM),
         -1, 64, CMOV | SSE2, 0},
        {"max leaf above 0xffff", huge_max, -1, 64, 0x07008160, 0},
        {"no extended leaves", no_ext, -1, 6, 0, LM},
        {"AMD missing sse and cmov: no step", make_cpu("AuthenticAMD", 0x0f48, W0_ALL & ~(SSE | CMOV), LM),
         -1, 64, SSE | CMOV, 0},
        {"Intel missing only sse: no step", make_cpu("GenuineIntel", 0x0f41, W0_ALL & ~SSE, LM),
         -1, 64, SSE, 0},
    };
    // Iterates by value because the array is const while check needs a processor it can modify.
    for (LevelCase c : cases) {
        CheckResult r = check(c.cpu);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.level, c.level) << c.what;
        EXPECT_EQ(r.required, 64) << c.what;
        if (c.missing0 == 0 && c.missing1 == 0) {
            EXPECT_EQ(r.missing, nullptr) << c.what;
        } else {
            ASSERT_EQ(r.missing, cpu_missing_words) << c.what;
            EXPECT_EQ(r.missing[0], c.missing0) << c.what;
            EXPECT_EQ(r.missing[1], c.missing1) << c.what;
            for (int i = 2; i < CPU_FEATURE_WORDS; i++)
                EXPECT_EQ(r.missing[i], 0u) << c.what;
        }
        // None of these processors qualifies for an enabling step, so no model-specific register
        // may be written. The AMD and Intel rows have the right vendor but the wrong set of
        // missing features.
        EXPECT_TRUE(c.cpu.msr_writes.empty()) << c.what;
    }
}

TEST(CpuCheckLevel, NullPointersAreSkipped)
{
    host::FakeCpu c = make_cpu("GenuineIntel", 0x0695, W0_ALL, 0);
    host::set_cpu(&c);
    EXPECT_EQ(cpu_check_level(nullptr, nullptr, nullptr), -1);
    host::set_cpu(nullptr);
}

TEST(CpuCheckLevel, ModelTakesTheExtendedModelFromFamily6On)
{
    struct Case { uint32_t eax; int model; };
    // 0x000306a9 is family 6, model 0xa and extended model 3, giving 0x3a. 0x00010543 is family 5,
    // so its extended model 1 is ignored and the result is 4 rather than 0x14.
    for (Case k : {Case{0x000306a9, 0x3a}, Case{0x00050654, 0x55}, Case{0x00010f43, 0x14}, Case{0x00010543, 4}, Case{0x000105a2, 0xa}}) {
        host::FakeCpu c = make_cpu("GenuineIntel", k.eax, W0_ALL, LM);
        check(c);
        EXPECT_EQ(cpu_feature_words.model, k.model) << std::hex << k.eax;
    }
}

// AMD may have SSE switched off in HWCR bit 15; clearing it makes leaf 1
// report SSE again (here: as much as `gives` says).
host::FakeCpu amd_with_sse_off(uint32_t gives)
{
    host::FakeCpu c = make_cpu("AuthenticAMD", 0x0f48, W0_ALL & ~(SSE | SSE2), LM);
    c.msrs[0xc0010015] = 0x12345678'00008001ull;
    // gives is captured by value because the hook outlives this function. It works on the
    // processor passed to it, so it also holds for copies of the returned object.
    c.on_wrmsr = [gives](host::FakeCpu& cpu, uint32_t msr, uint64_t v) {
        if (msr == 0xc0010015 && !(v & 0x8000))
            cpu.leaves[1].edx |= gives;
    };
    return c;
}

TEST(CpuVendorSteps, AmdHwcrEnablesSse)
{
    host::FakeCpu c = amd_with_sse_off(SSE | SSE2);
    CheckResult r = check(c);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.missing, nullptr);
    // One write, with only bit 15 cleared: 0x8001 becomes 0x0001 and the upper half is unchanged.
    const std::vector<std::pair<uint32_t, uint64_t>> want = {{0xc0010015, 0x12345678'00000001ull}};
    EXPECT_EQ(c.msr_writes, want);

    // Here the write brings back SSE but not SSE2. The result must come from reading leaf 1 again,
    // not from assuming that the step worked.
    host::FakeCpu still = amd_with_sse_off(SSE);
    r = check(still);
    EXPECT_EQ(r.result, -1);
    ASSERT_NE(r.missing, nullptr);
    EXPECT_EQ(r.missing[0], SSE2);
}

TEST(CpuVendorSteps, ViaSetsCx8OnlyFromModel6)
{
    host::FakeCpu m6 = make_cpu("CentaurHauls", 0x0669, W0_ALL & ~CX8, LM);
    // The register starts at 0x1 and must end at 0x83: bits 1 and 7 are added and the bit already
    // set is kept. Unlike the AMD test, no hook is installed to change leaf 1.
    m6.msrs[0x1107] = 0x1;
    CheckResult r = check(m6);
    EXPECT_EQ(r.result, 0);
    const std::vector<std::pair<uint32_t, uint64_t>> want = {{0x1107, 0x83}};
    EXPECT_EQ(m6.msr_writes, want);

    // 0x0659 is family 6, model 5, one below the first model that gets the step, so CX8 stays
    // missing and no register is written.
    host::FakeCpu m5 = make_cpu("CentaurHauls", 0x0659, W0_ALL & ~CX8, LM);
    r = check(m5);
    EXPECT_EQ(r.result, -1);
    ASSERT_NE(r.missing, nullptr);
    EXPECT_EQ(r.missing[0], CX8);
    EXPECT_TRUE(m5.msr_writes.empty());
}

TEST(CpuVendorSteps, TransmetaOpensTheCpuidMaskAndRestoresIt)
{
    host::FakeCpu c = make_cpu("GenuineTMx86", 0x0543, W0_ALL & ~CMOV, LM);
    c.msrs[0x80860004] = 0xaaaa'bbbb'0000'1111ull;
    // CMOV is visible only while the low half of the mask is all ones. Leaf 1 must therefore be
    // read between the two writes; a read after the restore would find CMOV missing again.
    c.on_wrmsr = [](host::FakeCpu& cpu, uint32_t msr, uint64_t v) {
        if (msr == 0x80860004)
            cpu.leaves[1].edx = (uint32_t)v == 0xffffffff ? W0_ALL : W0_ALL & ~CMOV;
    };
    CheckResult r = check(c);
    EXPECT_EQ(r.result, 0);
    // The first write opens the low 32 bits and keeps the upper half; the second puts back the
    // exact value found at the start.
    const std::vector<std::pair<uint32_t, uint64_t>> want = {
        {0x80860004, 0xaaaa'bbbb'ffff'ffffull}, {0x80860004, 0xaaaa'bbbb'0000'1111ull}};
    EXPECT_EQ(c.msr_writes, want);
}

TEST(CpuFeatures, FpuProbeClearsEmAndTs)
{
    host::FakeCpu c;
    c.changeable_flags = 0; // no CPUID: only the probe's bit
    // 0x1e has bits 1 to 4 set. Clearing EM (bit 2) and TS (bit 3) leaves 0x12, so the
    // neighbouring bits must survive.
    c.cr0 = 0x1e;           // EM and TS set
    check(c);
    EXPECT_EQ(c.cr0, 0x12u);
    EXPECT_EQ(cpu_feature_words.words[0], 1u);
}

TEST(CpuFeatures, EflagsToggleTestRestoresTheFlags)
{
    host::FakeCpu c;
    c.flags = 0x246;
    // Bit 0x200 may change too, so an implementation that disturbs flags other than the tested one
    // would be seen in the comparison with 0x246.
    c.changeable_flags = 0x200000 | 0x40000 | 0x200;
    host::set_cpu(&c);
    EXPECT_EQ(eflags_bit_toggles(0x200000), 1);
    EXPECT_EQ(c.flags, 0x246u);
    c.changeable_flags = 0x200;
    EXPECT_EQ(eflags_bit_toggles(0x40000), 0);
    EXPECT_EQ(c.flags, 0x246u);
    host::set_cpu(nullptr);
}

TEST(CpuFeatures, HasFeatureReadsOnceAndIndexesWordsByBit)
{
    host::FakeCpu c = make_cpu("GenuineIntel", 0x000306a9, W0_ALL, LM, 1u << 30);
    check(c); // reads the words
    host::set_cpu(&c);
    int calls = c.cpuid_calls;
    // A feature number is word * 32 + bit, so 158 is 4 * 32 + 30. The last valid number is 18 * 32
    // + 31 = 607; 608 must answer false without reading past the words.
    EXPECT_TRUE(cpu_has_feature(158)); // RDRAND: word 4 bit 30
    EXPECT_TRUE(cpu_has_feature(4));   // TSC
    EXPECT_TRUE(cpu_has_feature(61));  // lm: word 1 bit 29
    EXPECT_FALSE(cpu_has_feature(157));
    EXPECT_FALSE(cpu_has_feature(18 * 32 + 31));
    EXPECT_FALSE(cpu_has_feature(19 * 32)); // beyond the words
    // The words were already read by check, so none of the queries may execute CPUID again.
    EXPECT_EQ(c.cpuid_calls, calls);
    host::set_cpu(nullptr);
}

TEST(CpuFeatures, NameTableIsSortedAndEndsAtTheLastPosition)
{
    // Each entry is a word number, a bit number and a NUL-terminated name, so the step to the next
    // one is 3 bytes plus the name's length. Positions must rise strictly, which also excludes
    // duplicates.
    const uint8_t* e = cpu_feature_names;
    int last = -1;
    std::vector<std::string> names;
    for (;;) {
        int pos = e[0] * 32 + e[1];
        EXPECT_GT(pos, last);
        last = pos;
        std::string name(reinterpret_cast<const char*>(e + 2));
        e += 3 + name.size();
        if (pos == 18 * 32 + 31) {
            EXPECT_EQ(name, "");
            break;
        }
        names.push_back(name);
    }
    // Ten names with 33 letters and 3 extra bytes each make 63, and the closing entry with its
    // empty name adds 3.
    EXPECT_EQ(e - cpu_feature_names, 66);
    const std::vector<std::string> want = {"fpu", "msr", "pae", "cx8", "cmov", "fxsr", "sse", "sse2", "lm", "nopl"};
    EXPECT_EQ(names, want);
}

} // namespace
