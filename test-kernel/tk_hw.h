// The few machine operations of the test kernel beyond port I/O, as inline
// functions: leaving QEMU, halting, the interrupt table, CR3.
#pragma once
#include <stdint.h>

#include "hw/io.h"

// isa-debug-exit at 0xf4: QEMU exits with (value << 1) | 1.
constexpr uint16_t TK_DEBUG_EXIT_PORT = 0xf4;
constexpr uint8_t TK_EXIT_PASS = 0x10; // QEMU exits 33
constexpr uint8_t TK_EXIT_FAIL = 0x11; // QEMU exits 35

[[noreturn]] static inline void tk_halt_forever()
{
    for (;;)
        asm volatile("cli; hlt");
}

// Ends the run under QEMU; on a machine without the exit device, halts.
[[noreturn]] static inline void tk_exit(uint8_t code)
{
    outb(code, TK_DEBUG_EXIT_PORT);
    tk_halt_forever();
}

struct __attribute__((packed)) tk_table_ptr {
    uint16_t limit;
    uint64_t base;
};

static inline void tk_load_idt(const void* base, uint16_t limit)
{
    tk_table_ptr p = {limit, (uint64_t)base};
    asm volatile("lidt %0" : : "m"(p));
}

static inline uint64_t tk_read_cr3()
{
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

static inline void tk_write_cr3(uint64_t v)
{
    asm volatile("mov %0, %%cr3" : : "r"(v) : "memory");
}
