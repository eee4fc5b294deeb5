// Segments and far memory in real mode (setup program only).
//
// The setup program runs with CS = DS = ES = SS = the setup segment; FS and
// GS reach other memory: fs:/gs: reads and writes below take a 16-bit
// offset. setup_offset and setup_pointer convert between C++ pointers and
// offsets in the setup segment (what BIOS records carry in DI, BX, ...).
// Host tests put their own header of the same name first on the include
// path (tests/host/hw/far.h): a flat memory of 1 MiB + 64 KiB with an A20
// line.
#pragma once

#ifndef OVRIN_SETUP
#error "hw/far.h is the machine's (the setup program only): a host build must find tests/host/hw first"
#endif
#include <stdint.h>

static inline uint16_t read_ds(void)
{
    uint16_t seg;
    asm volatile("movw %%ds, %0" : "=rm"(seg));
    return seg;
}
static inline uint16_t read_fs(void)
{
    uint16_t seg;
    asm volatile("movw %%fs, %0" : "=rm"(seg));
    return seg;
}
static inline uint16_t read_gs(void)
{
    uint16_t seg;
    asm volatile("movw %%gs, %0" : "=rm"(seg));
    return seg;
}
static inline void set_fs(uint16_t seg)
{
    asm volatile("movw %0, %%fs" : : "rm"(seg) : "memory");
}
static inline void set_gs(uint16_t seg)
{
    asm volatile("movw %0, %%gs" : : "rm"(seg) : "memory");
}

// Offsets are zero-extended: 32-bit addressing in real mode needs the upper
// half clear.
static inline uint8_t rdfs8(uint16_t off)
{
    uint8_t v;
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"((uint32_t)off) : "memory");
    return v;
}
static inline uint16_t rdfs16(uint16_t off)
{
    uint16_t v;
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"((uint32_t)off) : "memory");
    return v;
}
static inline uint32_t rdfs32(uint16_t off)
{
    uint32_t v;
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"((uint32_t)off) : "memory");
    return v;
}
static inline void wrfs8(uint8_t v, uint16_t off)
{
    asm volatile("movb %0, %%fs:(%1)" : : "q"(v), "r"((uint32_t)off) : "memory");
}
static inline void wrfs16(uint16_t v, uint16_t off)
{
    asm volatile("movw %0, %%fs:(%1)" : : "r"(v), "r"((uint32_t)off) : "memory");
}
static inline void wrfs32(uint32_t v, uint16_t off)
{
    asm volatile("movl %0, %%fs:(%1)" : : "r"(v), "r"((uint32_t)off) : "memory");
}
static inline uint8_t rdgs8(uint16_t off)
{
    uint8_t v;
    asm volatile("movb %%gs:(%1), %0" : "=q"(v) : "r"((uint32_t)off) : "memory");
    return v;
}
static inline uint16_t rdgs16(uint16_t off)
{
    uint16_t v;
    asm volatile("movw %%gs:(%1), %0" : "=r"(v) : "r"((uint32_t)off) : "memory");
    return v;
}
static inline uint32_t rdgs32(uint16_t off)
{
    uint32_t v;
    asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"((uint32_t)off) : "memory");
    return v;
}
static inline void wrgs8(uint8_t v, uint16_t off)
{
    asm volatile("movb %0, %%gs:(%1)" : : "q"(v), "r"((uint32_t)off) : "memory");
}
static inline void wrgs16(uint16_t v, uint16_t off)
{
    asm volatile("movw %0, %%gs:(%1)" : : "r"(v), "r"((uint32_t)off) : "memory");
}
static inline void wrgs32(uint32_t v, uint16_t off)
{
    asm volatile("movl %0, %%gs:(%1)" : : "r"(v), "r"((uint32_t)off) : "memory");
}

// The setup segment from offset 0 as loaded (first sector, header at
// 0x1f1, ...) and the end of the program in memory, where the heap starts;
// both come from the linker script.
extern "C" uint8_t setup_image[];
extern "C" uint8_t _setup_end[];

// The offset of an object of the setup program within the setup segment,
// and back.
static inline uint32_t setup_offset(const void* p)
{
    return (uint32_t)((const uint8_t*)p - setup_image);
}
static inline void* setup_pointer(uint32_t off)
{
    return setup_image + off;
}

// Offset of the first byte after the program (the heap's start).
static inline uint32_t setup_program_end(void)
{
    return setup_offset(_setup_end);
}

// The setup segment's linear base (segment x 16).
static inline uint32_t setup_linear_base(void)
{
    return (uint32_t)read_ds() << 4;
}
