// The interrupt flag and the global descriptor table register in 64-bit
// code: the EFI stub's last two steps before the entry code runs.
// Host tests put a stand-in of the same name first on the include path.
#pragma once
#include <stdint.h>

#ifndef OVRIN_PM
#error "hw/descriptor_tables.h is the machine's: a host build must find tests/host/hw first"
#endif

// The operand of LGDT in 64-bit mode: 16-bit limit, 64-bit base.
struct __attribute__((packed)) gdt_pointer64 {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(struct gdt_pointer64) == 10, "the LGDT operand is 10 bytes");

static inline void interrupts_disable(void)
{
    asm volatile("cli" : : : "memory");
}

// Loads GDTR; no segment register is reloaded.
static inline void gdt_load(const struct gdt_pointer64* p)
{
    asm volatile("lgdtq %0" : : "m"(*p) : "memory");
}
