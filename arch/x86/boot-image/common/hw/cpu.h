// The processor itself: CPUID, model-specific registers, the time-stamp
// counter, RDRAND, the flags register, the control registers and the FPU's
// reset state. Logic includes "hw/cpu.h"; host tests put a stand-in of the
// same name first on the include path (tests/host/hw/cpu.h).
//
// The same text serves the 16-bit setup (g++ -m16: 32-bit registers with
// operand-size prefixes) and the 64-bit protected-mode part; only the flags
// register and the control registers differ in width (unsigned long).
#pragma once

#if !(defined(OVRIN_SETUP) || defined(OVRIN_PM))
#error "hw/cpu.h is the machine's (the setup and the protected-mode part): a host build must find tests/host/hw first"
#endif
#include <stdint.h>

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

static inline struct cpuid_regs cpuid(uint32_t leaf)
{
    struct cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

static inline uint64_t rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return ((uint64_t)hi << 32) | lo;
}

static inline void wrmsr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)) : "memory");
}

static inline uint64_t rdtsc(void)
{
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((uint64_t)hi << 32) | lo;
}

// Spin-wait hint for polling loops.
static inline void cpu_relax(void)
{
    asm volatile("pause" : : : "memory");
}

// The flags register (EFLAGS; RFLAGS in 64-bit code).
static inline unsigned long read_flags(void)
{
    unsigned long f;
#ifdef __x86_64__
    asm volatile("pushfq; popq %0" : "=r"(f));
#else
    asm volatile("pushfl; popl %0" : "=r"(f));
#endif
    return f;
}

static inline void write_flags(unsigned long f)
{
#ifdef __x86_64__
    asm volatile("pushq %0; popfq" : : "r"(f) : "memory", "cc");
#else
    asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
#endif
}

static inline unsigned long read_cr0(void)
{
    unsigned long v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

static inline void write_cr0(unsigned long v)
{
    asm volatile("mov %0, %%cr0" : : "r"(v) : "memory");
}

static inline uint64_t read_cr3(void)
{
    unsigned long v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

static inline uint64_t read_cr4(void)
{
    unsigned long v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

// Resets the FPU (FNINIT) and stores its status and control words. A
// processor without an FPU stores nothing, so the caller fills both with
// 0xffff first.
static inline void fpu_init_and_store(uint16_t* status, uint16_t* control)
{
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}

#ifdef __x86_64__
// One RDRAND: true with a random value in *value, false when the processor
// had none ready (carry clear).
static inline bool rdrand64(uint64_t* value)
{
    bool ok;
    asm volatile("rdrand %0; setc %1" : "=r"(*value), "=qm"(ok) : : "cc");
    return ok;
}
#endif
