// Copy and fill of the protected-mode part (see mem_routines.h). The loops
// are kept as loops: the compiler must not turn them into calls to memcpy or
// memset, which are built on them (libc_symbols.cpp).
#include "mem_routines.h"

#include <stdint.h>

#define KEEP_AS_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))

KEEP_AS_LOOP void* mem_copy(void* destination, const void* source, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    for (size_t i = n / 8; i; i--, d += 8, s += 8) {
        uint64_t w;
        __builtin_memcpy(&w, s, 8);
        __builtin_memcpy(d, &w, 8);
    }
    for (size_t i = n % 8; i; i--)
        *d++ = *s++;
    return destination;
}

KEEP_AS_LOOP void* mem_move(void* destination, const void* source, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    // Compared as numbers: the two ranges need not belong to one object.
    uintptr_t to = (uintptr_t)d, from = (uintptr_t)s;
    if (to <= from || to - from >= n)
        return mem_copy(destination, source, n);
    d += n;
    s += n;
    for (size_t i = n % 8; i; i--)
        *--d = *--s;
    for (size_t i = n / 8; i; i--) {
        d -= 8;
        s -= 8;
        uint64_t w;
        __builtin_memcpy(&w, s, 8);
        __builtin_memcpy(d, &w, 8);
    }
    return destination;
}

KEEP_AS_LOOP void* mem_fill(void* start, int value, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(start);
    for (size_t i = 0; i < n; i++)
        d[i] = (uint8_t)value;
    return start;
}
