// The setup program's copy and fill routines (see seg_routines.h).
#include "seg_routines.h"

#include "hw/far.h"

// Moves memory in 4-byte steps and finishes the last 0 to 3 bytes singly: 11 bytes take two steps
// and three bytes. A count of 0x10000 does nothing, as its low 16 bits are 0. Copies run upwards,
// so an overlapping destination must lie below its source.
void* seg_copy(void* dst, const void* src, uint32_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint16_t count = (uint16_t)n;
    for (uint16_t i = count / 4; i; i--, d += 4, s += 4) {
        uint32_t w;
        __builtin_memcpy(&w, s, 4);
        __builtin_memcpy(d, &w, 4);
    }
    for (uint16_t i = count % 4; i; i--)
        *d++ = *s++;
    return dst;
}

void seg_fill(void* start, int value, uint32_t n)
{
    uint8_t* d = static_cast<uint8_t*>(start);
    uint8_t b = (uint8_t)value;
    // Repeats the byte in all four places, so a fill with 0x20 stores 0x20202020 at each step.
    uint32_t w = b * 0x01010101u;
    uint16_t count = (uint16_t)n;
    for (uint16_t i = count / 4; i; i--, d += 4)
        __builtin_memcpy(d, &w, 4);
    for (uint16_t i = count % 4; i; i--)
        *d++ = b;
}

void copy_from_fs_seg(void* dst, uint32_t src, uint32_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    // A 16-bit offset, so stepping past 0xffff goes on at 0 in the same segment.
    uint16_t s = (uint16_t)src;
    uint16_t count = (uint16_t)n;
    for (uint16_t i = count / 4; i; i--, d += 4, s += 4) {
        uint32_t w = rdfs32(s);
        __builtin_memcpy(d, &w, 4);
    }
    for (uint16_t i = count % 4; i; i--)
        *d++ = rdfs8(s++);
}

void copy_to_fs_seg(uint32_t dst, const void* src, uint32_t n)
{
    uint16_t d = (uint16_t)dst;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint16_t count = (uint16_t)n;
    for (uint16_t i = count / 4; i; i--, d += 4, s += 4) {
        uint32_t w;
        __builtin_memcpy(&w, s, 4);
        wrfs32(w, d);
    }
    for (uint16_t i = count % 4; i; i--)
        wrfs8(*s++, d++);
}
