// Freestanding string, memory and number routines. The ones here are one
// text for both programs (bytes compare as unsigned 0-255); the copy and
// fill routines are per program: mem_copy/mem_fill in the protected-mode
// part (common/pm/mem_routines.h), seg_copy/seg_fill and the FS variants
// in the setup (setup/seg_routines.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

// 0 when the first n bytes of s1 and s2 are equal, 1 when any differ (no
// ordering); stops at the first difference. n = 0 gives 0.
int mem_compare(const void* s1, const void* s2, size_t n);

// byte(s1) - byte(s2) at the first difference (-255..255), 0 when equal.
int str_compare(const char* s1, const char* s2);

// At most n bytes: -1 / 1 by the first differing byte, 0 when the first n
// bytes are equal, both strings end together, or n = 0.
int str_compare_n(const char* s1, const char* s2, size_t n);

size_t str_length(const char* s);
size_t str_length_n(const char* s, size_t max);

// The first place of needle (without its NUL) in haystack; haystack itself
// for an empty needle; null when there is none.
char* str_find(const char* haystack, const char* needle);

// Decimal digits from the first byte on, modulo 2^32; 0 without a digit.
uint32_t parse_decimal(const char* s);

// Digits in base (0: "0x"/"0X" and a hex digit selects 16, a leading "0"
// selects 8, else 10; 16: a leading "0x"/"0X" is skipped), modulo 2^64. When
// end is not null the first byte not read is stored there.
uint64_t parse_unsigned(const char* s, char** end, unsigned int base);
