// The memory routines the compiler may call on its own.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// The volatile accesses keep the compiler from turning the loop back into a call to memset itself.
void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i)
        d[i] = (uint8_t)c;
    return dst;
}

// Copies correctly whichever way the ranges overlap.
void* memmove(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dst);
    auto* s = static_cast<const volatile uint8_t*>(src);
    // With the destination below the source, copying upwards reads each byte before it is
    // overwritten; the other case needs the reverse order. Equal pointers need no copy.
    if (d < s) {
        for (size_t i = 0; i < n; ++i)
            d[i] = s[i];
    } else if (d > s) {
        for (size_t i = n; i > 0; --i)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

void* memcpy(void* dst, const void* src, size_t n)
{
    return memmove(dst, src, n);
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7f.
int memcmp(const void* a, const void* b, size_t n)
{
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

}
