// The string and number routines both programs carry (see routines.h).
#include "routines.h"

// Compares and scans byte strings and turns digit text into numbers, keeping no state between
// calls. The substring search rests on the length and compare routines, the general number parser
// on the two digit helpers. No pointer to text is tested for null, so callers must pass real
// strings.
int mem_compare(const void* s1, const void* s2, size_t n)
{
    const uint8_t* a = static_cast<const uint8_t*>(s1);
    const uint8_t* b = static_cast<const uint8_t*>(s2);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return 1;
    return 0;
}

int str_compare(const char* s1, const char* s2)
{
    const uint8_t* a = reinterpret_cast<const uint8_t*>(s1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s2);
    while (*a == *b) {
        if (*a == 0)
            return 0;
        a++;
        b++;
    }
    // Unsigned bytes keep the sign right above 127: 0xe9 against 0x65 gives 233 - 101 = 132.
    return (int)*a - (int)*b;
}

int str_compare_n(const char* s1, const char* s2, size_t n)
{
    const uint8_t* a = reinterpret_cast<const uint8_t*>(s1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s2);
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        // The bytes are equal here, so this one test covers both strings and stops before reading
        // past their NULs.
        if (*a == 0)
            break;
    }
    return 0;
}

size_t str_length(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t str_length_n(const char* s, size_t max)
{
    size_t n = 0;
    // The bound comes first, so s[max] is never read.
    while (n < max && s[n])
        n++;
    return n;
}

char* str_find(const char* haystack, const char* needle)
{
    size_t n = str_length(needle);
    if (n == 0)
        return const_cast<char*>(haystack);
    size_t h = str_length(haystack);
    // Without this exit the unsigned h - n below would wrap and the scan would leave the haystack.
    if (n > h)
        return nullptr;
    for (size_t i = 0; i <= h - n; i++)
        if (mem_compare(haystack + i, needle, n) == 0)
            return const_cast<char*>(haystack + i);
    return nullptr;
}

uint32_t parse_decimal(const char* s)
{
    uint32_t value = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        value = value * 10 + (uint32_t)(*s - '0');
    return value;
}

namespace {
bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The digit's value, or 255 for a byte that is no digit in any base.
unsigned int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return (unsigned int)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (unsigned int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (unsigned int)(c - 'A' + 10);
    return 255;
}
} // namespace

uint64_t parse_unsigned(const char* s, char** end, unsigned int base)
{
    bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        // "0xg" fails the digit test and is read as octal: value 0, end at the x.
        if (hex_prefix && is_hex_digit(s[2])) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && hex_prefix) {
        // No digit need follow here: "0x," gives 0 with end at the comma.
        s += 2;
    }

    uint64_t value = 0;
    for (;; s++) {
        unsigned int d = digit_value(*s);
        // The NUL maps to 255 and so ends the loop too; "089" in base 8 stops at the 8.
        if (d >= base)
            break;
        value = value * base + d;
    }
    if (end)
        *end = const_cast<char*>(s);
    return value;
}
