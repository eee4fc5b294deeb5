// Host processor: see hw/cpu.h.
#include "hw/cpu.h"

#include <cstring>

namespace host {
namespace {
// Holds the processor in force; current is never null, because set_cpu falls back to default_cpu,
// so cpu() dereferences it unchecked.
FakeCpu default_cpu;
FakeCpu* current = &default_cpu;
} // namespace

void FakeCpu::set_vendor(uint32_t max_leaf, const char* vendor12)
{
    uint32_t w[3];
    std::memcpy(w, vendor12, 12);
    // The fields run EAX, EBX, ECX, EDX, hence the swap: "ABCDEFGHIJKL" puts ABCD in EBX, EFGH in
    // EDX and IJKL in ECX.
    leaves[0] = {max_leaf, w[0], w[2], w[1]}; // EBX, EDX, ECX spell the text
}

void set_cpu(FakeCpu* c)
{
    // Rebuilt on every call, so changes made to the default through cpu() don't reach a later
    // test.
    default_cpu = FakeCpu();
    current = c ? c : &default_cpu;
}
FakeCpu& cpu() { return *current; }
} // namespace host

struct cpuid_regs cpuid(uint32_t leaf)
{
    host::FakeCpu& c = host::cpu();
    ++c.cpuid_calls;
    auto it = c.leaves.find(leaf);
    return it == c.leaves.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
}

uint64_t rdmsr(uint32_t msr)
{
    host::FakeCpu& c = host::cpu();
    auto it = c.msrs.find(msr);
    return it == c.msrs.end() ? 0 : it->second;
}

void wrmsr(uint32_t msr, uint64_t value)
{
    host::FakeCpu& c = host::cpu();
    c.msrs[msr] = value;
    c.msr_writes.emplace_back(msr, value);
    // Runs after the store and the log entry, so the hook sees the new value and may replace it.
    if (c.on_wrmsr)
        c.on_wrmsr(c, msr, value);
}

uint64_t rdtsc(void) { return host::cpu().tsc; }
void cpu_relax(void) {}

unsigned long read_flags(void) { return host::cpu().flags; }
void write_flags(unsigned long f)
{
    host::FakeCpu& c = host::cpu();
    // Bits outside the mask keep their old value: with the default flags 0x2 and mask 0x240000,
    // writing 0x200001 leaves 0x200002.
    c.flags = (c.flags & ~c.changeable_flags) | (f & c.changeable_flags);
}

unsigned long read_cr0(void) { return host::cpu().cr0; }
void write_cr0(unsigned long v) { host::cpu().cr0 = v; }
uint64_t read_cr3(void) { return host::cpu().cr3; }
uint64_t read_cr4(void) { return host::cpu().cr4; }

void fpu_init_and_store(uint16_t* status, uint16_t* control)
{
    // Without an FPU both words stay as the caller preset them.
    if (!host::cpu().fpu)
        return;
    *status = 0;
    *control = 0x037f;
}

bool rdrand64(uint64_t* value)
{
    host::FakeCpu& c = host::cpu();
    if (c.rdrand_failures > 0) {
        --c.rdrand_failures;
        *value = 0;
        return false;
    }
    *value = c.rdrand_value;
    return true;
}
