// Host stand-in for the processor (hw/cpu.h): a CPUID table, an MSR file,
// a flags register with a set of bits that can change, control registers,
// an FPU that is there or not, a time-stamp counter and RDRAND. A test fills
// a host::FakeCpu and installs it with host::set_cpu (fake_cpu.cpp).
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

namespace host {
struct FakeCpu {
    // Leaves not in the table read as all zeros.
    std::map<uint32_t, cpuid_regs> leaves;
    // MSRs not in the file read as 0; every write is also logged in order.
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    // Called after each MSR write (e.g. to make a leaf change as the
    // hardware would).
    std::function<void(FakeCpu&, uint32_t msr, uint64_t value)> on_wrmsr;

    unsigned long flags = 0x2;
    unsigned long changeable_flags = 0x40000 | 0x200000; // AC and ID
    unsigned long cr0 = 0x10, cr3 = 0, cr4 = 0;
    bool fpu = true;                 // FNINIT leaves status 0, control 0x037f
    uint64_t tsc = 0;
    int rdrand_failures = 0;         // failing RDRANDs before the next one succeeds
    uint64_t rdrand_value = 0;
    int cpuid_calls = 0;

    // Leaf 0 with max and the 12-byte vendor text.
    void set_vendor(uint32_t max_leaf, const char* vendor12);
    void set_leaf(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
    {
        leaves[leaf] = {eax, ebx, ecx, edx};
    }
};
// The processor in force; set_cpu(nullptr) goes back to a default one
// (a 486 without CPUID, with an FPU).
void set_cpu(FakeCpu* cpu);
FakeCpu& cpu();
} // namespace host

struct cpuid_regs cpuid(uint32_t leaf);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint64_t rdtsc(void);
void cpu_relax(void);
unsigned long read_flags(void);
void write_flags(unsigned long f);
unsigned long read_cr0(void);
void write_cr0(unsigned long v);
uint64_t read_cr3(void);
uint64_t read_cr4(void);
void fpu_init_and_store(uint16_t* status, uint16_t* control);
bool rdrand64(uint64_t* value);
