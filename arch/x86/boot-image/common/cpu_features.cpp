// Processor identity, feature words and the comparison with the kernel's
// requirements. Compiled into the setup program and the protected-mode part;
// each has its own record and once-only flag.
#include "cpu_features.h"

// <hw/...>, not "hw/...": from common/ the quoted form would find
// common/hw/ before a host stand-in that tests put first on the path.
#include <hw/cpu.h>

struct cpu_feature_record cpu_feature_words;
uint32_t cpu_vendor[3];
// Refilled by each cpu_missing_features call; cpu_check_level hands out a pointer to this array,
// not a copy.
uint32_t cpu_missing_words[CPU_FEATURE_WORDS];
static bool features_read;

// The words after the first two are zero, so they require nothing and can never be reported
// missing.
const uint32_t cpu_required_words[CPU_FEATURE_WORDS] = {CPU_REQUIRED_WORD0, CPU_REQUIRED_WORD1};

// clang-format off
const uint8_t cpu_feature_names[] = {
    0, 0,  'f', 'p', 'u', 0,
    0, 5,  'm', 's', 'r', 0,
    0, 6,  'p', 'a', 'e', 0,
    0, 8,  'c', 'x', '8', 0,
    0, 15, 'c', 'm', 'o', 'v', 0,
    0, 24, 'f', 'x', 's', 'r', 0,
    0, 25, 's', 's', 'e', 0,
    0, 26, 's', 's', 'e', '2', 0,
    1, 29, 'l', 'm', 0,
    3, 20, 'n', 'o', 'p', 'l', 0,
    18, 31, 0,
};
// clang-format on
static_assert(sizeof cpu_feature_names == 66, "feature-name table layout");

namespace {
constexpr int WORD_LEAF1_EDX = 0;
constexpr int WORD_EXT1_EDX = 1;
constexpr int WORD_LEAF1_ECX = 4;
constexpr int WORD_EXT1_ECX = 6;

constexpr unsigned long CR0_EM = 1u << 2;
constexpr unsigned long CR0_TS = 1u << 3;
constexpr uint32_t LONG_MODE_BIT = 1u << 29;
constexpr uint32_t CX8_BIT = 1u << 8;
constexpr uint32_t VIA_FCR_SET = (1u << 1) | (1u << 7);

// Vendor texts as CPUID leaf 0 returns them in EBX, EDX, ECX.
constexpr uint32_t text4(const char* s)
{
    // The first character goes into the low byte, as CPUID packs it: "Genu" becomes 0x756e6547.
    return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
           (uint32_t)(uint8_t)s[3] << 24;
}
bool vendor_is(const char* v12)
{
    const uint32_t* v = cpu_vendor;
    return v[0] == text4(v12) && v[1] == text4(v12 + 4) && v[2] == text4(v12 + 8);
}

// Finds an x87 unit without CPUID. EM and TS are cleared first because either would make x87
// instructions fault, and they stay cleared.
void fpu_probe(void)
{
    unsigned long cr0 = read_cr0();
    if (cr0 & (CR0_EM | CR0_TS))
        write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    // Seeded with values that fail the test below, so a probe that stores nothing counts as no
    // FPU.
    uint16_t status = 0xffff, control = 0xffff;
    fpu_init_and_store(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x003f)
        cpu_feature_words.words[WORD_LEAF1_EDX] |= 1;
}
} // namespace

// Tells whether software can change the flag: ID toggles only where CPUID exists, AC from the 486
// on. The caller's flags are restored before the result is formed.
int eflags_bit_toggles(unsigned long mask)
{
    unsigned long saved = read_flags();
    write_flags(saved ^ mask);
    unsigned long changed = read_flags();
    write_flags(saved);
    return ((changed ^ saved) & mask) != 0;
}

void cpu_read_features(void)
{
    if (features_read)
        return;
    // Set before the work, so a processor without CPUID is not probed again either.
    features_read = true;

    fpu_probe();
    if (!eflags_bit_toggles(EFLAGS_ID))
        return;

    struct cpuid_regs r = cpuid(0);
    cpu_vendor[0] = r.ebx;
    cpu_vendor[1] = r.edx;
    cpu_vendor[2] = r.ecx;
    uint32_t max = r.eax;

    // Accepts 1 to 0xffff in one unsigned comparison; 0 wraps to 0xffffffff and is rejected.
    if (max - 1 <= 0xfffe) {
        r = cpuid(1);
        cpu_feature_words.words[WORD_LEAF1_ECX] = r.ecx;
        cpu_feature_words.words[WORD_LEAF1_EDX] = r.edx;
        // Only the base family is taken. From family 6 on, the extended model becomes the high
        // digit: EAX 0x906ea gives family 6, model 0x9e.
        int32_t family = (r.eax >> 8) & 0xf;
        int32_t model = (r.eax >> 4) & 0xf;
        if (family > 5)
            model += (r.eax >> 12) & 0xf0;
        cpu_feature_words.level = family;
        cpu_feature_words.model = model;
    }

    r = cpuid(0x80000000);
    // The sum wraps, so only 0x80000001 to 0x8000ffff pass: 0x80000008 becomes 7, while 0x80000000
    // becomes 0xffffffff.
    if (r.eax + 0x7fffffffu <= 0xfffe) {
        r = cpuid(0x80000001);
        cpu_feature_words.words[WORD_EXT1_ECX] = r.ecx;
        cpu_feature_words.words[WORD_EXT1_EDX] = r.edx;
    }
}

// Bit i of the result is set when word i lacks a required feature; 0 means nothing is missing.
uint32_t cpu_missing_features(void)
{
    uint32_t mask = 0;
    for (int i = 0; i < CPU_FEATURE_WORDS; i++) {
        cpu_missing_words[i] = cpu_required_words[i] & ~cpu_feature_words.words[i];
        if (cpu_missing_words[i])
            mask |= 1u << i;
    }
    return mask;
}

int cpu_check_level(int* level, int* required_level, const uint32_t** missing)
{
    for (int i = 0; i < CPU_FEATURE_WORDS; i++)
        cpu_feature_words.words[i] = 0;
    // A starting guess for processors without CPUID; leaf 1, when available, replaces it with the
    // family.
    cpu_feature_words.level = 3;
    if (eflags_bit_toggles(EFLAGS_AC))
        cpu_feature_words.level = 4;
    // The words were just cleared: read the processor again even if an
    // earlier call already did.
    features_read = false;
    cpu_read_features();

    uint32_t mask = cpu_missing_features();
    // Must follow cpu_read_features, which would overwrite 64 with the family.
    if (cpu_feature_words.words[WORD_EXT1_EDX] & LONG_MODE_BIT)
        cpu_feature_words.level = 64;

    // The vendor repairs run only when word 0 alone has gaps, since they can change no other word.
    // Each one recomputes the mask afterwards.
    if (mask == 1) {
        uint32_t m = cpu_missing_words[0];
        if ((m & ~(uint32_t)CPU_SSE_SSE2_BITS) == 0 && vendor_is("AuthenticAMD")) {
            wrmsr(MSR_AMD_HWCR, rdmsr(MSR_AMD_HWCR) & ~(uint64_t)HWCR_SSE_DISABLE);
            cpu_feature_words.words[WORD_LEAF1_EDX] = cpuid(1).edx;
            mask = cpu_missing_features();
        } else if ((m & ~CX8_BIT) == 0 && vendor_is("CentaurHauls") && cpu_feature_words.model > 5) {
            // Here the feature bit is set by hand after the MSR write, without asking CPUID again.
            wrmsr(MSR_VIA_FCR, rdmsr(MSR_VIA_FCR) | VIA_FCR_SET);
            cpu_feature_words.words[WORD_LEAF1_EDX] |= CX8_BIT;
            mask = cpu_missing_features();
        } else if (vendor_is("GenuineTMx86")) {
            // The low half of the MSR masks the CPUID feature bits. It is opened for one reading
            // and then put back, so CPUID must run between the two writes.
            uint64_t saved = rdmsr(MSR_TRANSMETA_CPUID_MASK);
            wrmsr(MSR_TRANSMETA_CPUID_MASK, (saved & 0xffffffff00000000ull) | 0xffffffffu);
            cpu_feature_words.words[WORD_LEAF1_EDX] = cpuid(1).edx;
            wrmsr(MSR_TRANSMETA_CPUID_MASK, saved);
            mask = cpu_missing_features();
        }
    }

    if (missing)
        *missing = mask ? cpu_missing_words : nullptr;
    if (level)
        *level = cpu_feature_words.level;
    if (required_level)
        *required_level = CPU_REQUIRED_LEVEL;
    // Success needs long mode, which alone raises the level to 64, and an empty mask. The required
    // level is only reported, not compared.
    return (cpu_feature_words.level <= 63 || mask) ? -1 : 0;
}

// n is word * 32 + bit: 61 selects word 1, bit 29, long mode. Numbers past the last word give
// false.
bool cpu_has_feature(uint32_t n)
{
    cpu_read_features();
    if (n >= CPU_FEATURE_WORDS * 32)
        return false;
    return (cpu_feature_words.words[n / 32] >> (n % 32)) & 1;
}
