// The setup program's formatter (printf-like, 32-bit numbers).
#pragma once
#include <stdarg.h>
#include <stdint.h>

// format_number flags.
constexpr int FMT_ZERO_PAD       = 0x01; // pad with '0' after sign and prefix
constexpr int FMT_SIGNED_VALUE   = 0x02;
constexpr int FMT_PLUS_SIGN      = 0x04;
constexpr int FMT_SPACE_SIGN     = 0x08;
constexpr int FMT_LEFT_JUSTIFY   = 0x10;
constexpr int FMT_LOWER_CASE     = 0x20; // OR-ed into digits and the 'X'
constexpr int FMT_ALTERNATE_FORM = 0x40; // "0" / "0x" prefix

// setup_printf's buffer on the stack: every message of the setup fits.
constexpr int SETUP_PRINTF_BUFFER = 1024;

// One number; the position after it, or null for a base outside 2-16.
char* format_number(char* str, uint32_t num, int base, int width, int precision, int flags);
// Formats into buf (unbounded) and ends it with NUL; returns the length.
int format_string(char* buf, const char* fmt, va_list args);
int format_to_buffer(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
