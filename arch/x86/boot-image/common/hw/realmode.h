// Processor controls the real-mode setup program needs around the switch to
// protected mode: the interrupt flag, the stack pointer, the descriptor-table
// registers, the far call of a loader's hook and the jump itself.
// Host tests put their own header of the same name first on the include path.
#pragma once

#ifndef OVRIN_SETUP
#error "hw/realmode.h is the machine's (the setup program only): a host build must find tests/host/hw first"
#endif
#include <stdint.h>

// A descriptor-table register image: 16-bit limit, 32-bit linear base.
struct __attribute__((packed)) descriptor_pointer {
    uint16_t limit;
    uint32_t base;
};

static inline void irq_disable(void)
{
    asm volatile("cli" : : : "memory");
}

static inline uint32_t read_stack_pointer(void)
{
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

static inline void load_idt(const struct descriptor_pointer* p)
{
    asm volatile("lidtl %0" : : "m"(*p));
}

static inline void load_gdt(const struct descriptor_pointer* p)
{
    asm volatile("lgdtl %0" : : "m"(*p));
}

// Far-calls the real-mode routine at *hook (offset, then segment) with DS,
// ES and SS holding the setup segment. The routine may change EAX, EBX, ECX
// and EDX and must keep everything else.
static inline void far_call_hook(const uint32_t* hook)
{
    asm volatile("lcallw *%0" : : "m"(*hook) : "eax", "ebx", "ecx", "edx", "memory", "cc");
}

extern "C" {
// Switches to 32-bit protected mode with the setup's descriptor table loaded
// and jumps to entry with ESI = params (pmjump.S). Never returns.
[[noreturn]] void pm_jump(uint32_t entry, uint32_t params);
}
