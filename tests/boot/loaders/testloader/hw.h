// The few machine operations the test loader needs, as inline functions:
// port I/O and stopping the processor. The logic files never include this;
// only main.cpp and serial.cpp do.
#pragma once

#include <stdint.h>

static inline void outb(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void outl(uint16_t port, uint32_t value)
{
    asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

[[noreturn]] static inline void halt_forever()
{
    for (;;)
        asm volatile("cli; hlt");
}
