// Host stand-in for segments and far memory: a flat 1 MiB + 64 KiB memory
// with an A20 line, segment registers a test sets, and a table that turns
// pointers to the program's objects into setup-segment offsets and back.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace host {
struct FarMemory {
    static constexpr uint32_t size = 0x110000; // 1 MiB + 64 KiB - 16 and a little
    uint8_t bytes[size] = {};
    bool a20 = false; // off: linear addresses fold at 1 MiB
    uint16_t ds = 0x1000, fs = 0, gs = 0;
    uint32_t program_end = 0x5120; // what setup_program_end() returns

    uint32_t linear(uint16_t seg, uint16_t off) const
    {
        uint32_t a = ((uint32_t)seg << 4) + off;
        return a20 ? a : (a & ~(1u << 20));
    }
    uint8_t read8(uint32_t linear_addr) const;
    void write8(uint32_t linear_addr, uint8_t v);
    uint32_t read32(uint32_t linear_addr) const;
    void write32(uint32_t linear_addr, uint32_t v);
    // Bytes at seg:off. In the setup segment they are the program's own
    // objects (through setup_pointer); elsewhere this flat memory.
    void copy_in(uint16_t seg, uint32_t off, const void* src, size_t n);
    void copy_out(uint16_t seg, uint32_t off, void* dst, size_t n);
};
// The memory in force (each test resets it with reset_far_memory()).
FarMemory& far_memory();
void reset_far_memory();
} // namespace host

uint16_t read_ds(void);
uint16_t read_fs(void);
uint16_t read_gs(void);
void set_fs(uint16_t seg);
void set_gs(uint16_t seg);
uint8_t rdfs8(uint16_t off);
uint16_t rdfs16(uint16_t off);
uint32_t rdfs32(uint16_t off);
void wrfs8(uint8_t v, uint16_t off);
void wrfs16(uint16_t v, uint16_t off);
void wrfs32(uint32_t v, uint16_t off);
uint8_t rdgs8(uint16_t off);
uint16_t rdgs16(uint16_t off);
uint32_t rdgs32(uint16_t off);
void wrgs8(uint8_t v, uint16_t off);
void wrgs16(uint16_t v, uint16_t off);
void wrgs32(uint32_t v, uint16_t off);

// Offsets below 0x10000 are the setup segment in the flat memory (DS:off);
// each distinct object of the program gets its own 64 KiB window above:
// offset = window << 16 | distance. A value that was never handed out fails
// the test loudly.
uint32_t setup_offset(const void* p);
void* setup_pointer(uint32_t off);
uint32_t setup_program_end(void);
uint32_t setup_linear_base(void);
