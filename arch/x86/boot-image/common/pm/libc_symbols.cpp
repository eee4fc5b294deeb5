// The four routines the compiler may call on its own for copies, fills and
// comparisons of objects; the protected-mode part has no C library.
#include <stddef.h>
#include <stdint.h>

#include "mem_routines.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t n) { return mem_copy(destination, source, n); }

void* memset(void* start, int value, size_t n) { return mem_fill(start, value, n); }

__attribute__((optimize("no-tree-loop-distribute-patterns")))
void* memmove(void* destination, const void* source, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    if (d <= s || d >= s + n)
        return mem_copy(destination, source, n);
    // The destination overlaps the source from above: copy backwards.
    while (n--)
        d[n] = s[n];
    return destination;
}

int memcmp(const void* s1, const void* s2, size_t n)
{
    const uint8_t* a = static_cast<const uint8_t*>(s1);
    const uint8_t* b = static_cast<const uint8_t*>(s2);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

} // extern "C"
