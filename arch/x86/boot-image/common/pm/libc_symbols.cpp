// The four routines the compiler may call on its own for copies, fills and
// comparisons of objects; the protected-mode part has no C library.
#include <stddef.h>
#include <stdint.h>

#include "mem_routines.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t n) { return mem_copy(destination, source, n); }

void* memset(void* start, int value, size_t n) { return mem_fill(start, value, n); }

void* memmove(void* destination, const void* source, size_t n) { return mem_move(destination, source, n); }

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
