// Port I/O on the machine. Logic code includes "hw/io.h"; host tests put
// their own header of the same name first on the include path.
#pragma once

#if !(defined(OVRIN_SETUP) || defined(OVRIN_PM) || defined(OVRIN_TEST_KERNEL))
#error "hw/io.h is the machine's (the setup, the protected-mode part and the test kernel): a host build must find tests/host/hw first"
#endif
#include <stdint.h>

static inline void outb(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
static inline uint8_t inb(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}
static inline void outw(uint16_t value, uint16_t port)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
static inline uint16_t inw(uint16_t port)
{
    uint16_t value;
    asm volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}
// A short pause between accesses to slow devices: a write to the unused
// diagnostic port 0x80.
static inline void io_delay(void)
{
    asm volatile("outb %%al, $0x80" : : : "memory");
}
