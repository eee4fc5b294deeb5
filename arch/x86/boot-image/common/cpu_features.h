// The processor's identity and features, read once per program, and the
// comparison with what the kernel requires (the setup's full check; the
// 32-bit entry has its own short check in assembly on the same masks).
//
// Feature n is bit n mod 32 of word n / 32.
#pragma once
#include <stdint.h>

#include "cpu_required.h"

constexpr int CPU_FEATURE_WORDS = 19;

struct cpu_feature_record {
    int32_t level; // 3, 4, the family, or 64 with long mode
    int32_t model;
    uint32_t words[CPU_FEATURE_WORDS];
};

extern struct cpu_feature_record cpu_feature_words;
// The identification text of CPUID leaf 0: EBX, EDX, ECX (12 bytes).
extern uint32_t cpu_vendor[3];
extern const uint32_t cpu_required_words[CPU_FEATURE_WORDS];
extern uint32_t cpu_missing_words[CPU_FEATURE_WORDS];

// Names of feature bits, sorted by (word, bit): one byte of word, one byte
// of bit and a NUL-terminated name per entry; the last entry (word 18,
// bit 31, empty name) ends the scan.
extern const uint8_t cpu_feature_names[];

// 1 when the flags-register bits in mask can be changed, else 0.
int eflags_bit_toggles(unsigned long mask);

// Fills cpu_feature_words on the first call (FPU probe, CPUID leaves 0, 1,
// 0x80000000, 0x80000001); later calls return at once.
void cpu_read_features(void);

// cpu_missing_words[i] = required AND NOT present; bit i of the result is
// set when word i lacks anything.
uint32_t cpu_missing_features(void);

// The setup's check: reads the processor, tries the vendor enabling steps,
// and stores the processor's level, the required level (64) and
// cpu_missing_words or null (nothing missing) through the pointers that
// are not null. 0 when the processor can run the kernel, -1 otherwise.
int cpu_check_level(int* level, int* required_level, const uint32_t** missing);

// Bit n of the feature words (read on first use).
bool cpu_has_feature(uint32_t n);
