// The setup program's console: characters to the BIOS screen (teletype
// output) and, once a serial console is set up, to its UART; and a small
// formatter for messages with numbers and strings. Numbers are 32 bits
// wide, as every argument slot of the setup program is.
#include <stdarg.h>

#include "bios.h"
#include "printf.h"
#include "routines.h"
#include "setup.h"
#include "serial.h"

void setup_putchar(int ch)
{
    // The carriage return goes through this same function, so screen and serial line both get it
    // before the newline.
    if (ch == '\n')
        setup_putchar('\r');

    struct bios_regs regs;
    bios_regs_init(&regs);
    regs.ah = VIDEO_TELETYPE;
    regs.al = (uint8_t)ch;
    regs.bx = 0x0007; // page 0, colour 7 in graphics modes
    regs.cx = 1;
    bios_interrupt(BIOS_VIDEO, &regs, nullptr);

    if (serial_console_port)
        serial_write_byte(serial_console_port, (uint8_t)ch);
}

void setup_puts(const char* s)
{
    while (*s)
        setup_putchar((uint8_t)*s++);
}

namespace {
constexpr char DIGITS[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A width or precision: the digits' value, held at the largest int when
// there are more of them than an int can count (a conversion that drops its
// width must not overflow on the way).
constexpr int DECIMAL_MAX = 0x7fffffff;
// Moves *s past the digits, leaving it on the first character that is not one.
int read_decimal(const char** s)
{
    int v = 0;
    while (is_digit(**s)) {
        int d = *(*s)++ - '0';
        // The test comes before the multiplication so that nothing overflows: 214748364 followed
        // by 7 gives exactly 2147483647, followed by 8 it is held there, and further digits leave
        // it unchanged.
        v = v > (DECIMAL_MAX - d) / 10 ? DECIMAL_MAX : v * 10 + d;
    }
    return v;
}
} // namespace

// Writes the number at str and returns the position after it, with no terminator; a base outside 2
// to 16 gives null. The caller must provide room for the width, the precision, the sign and any
// prefix.
char* format_number(char* str, uint32_t num, int base, int width, int precision, int flags)
{
    if (flags & FMT_LEFT_JUSTIFY)
        flags &= ~FMT_ZERO_PAD;
    if (base < 2 || base > 16)
        return nullptr;

    // OR with 0x20 turns 'A' to 'F' into lower case and leaves '0' to '9' as they are, because
    // digits already have that bit.
    const char lower = (flags & FMT_LOWER_CASE) ? 0x20 : 0;
    const char pad = (flags & FMT_ZERO_PAD) ? '0' : ' ';
    char sign = 0;
    if (flags & FMT_SIGNED_VALUE) {
        if ((int32_t)num < 0) {
            sign = '-';
            // Unsigned negation also handles the most negative value: 0x80000000 stays 0x80000000
            // and prints as 2147483648 after the sign.
            num = 0u - num;
            width--;
        } else if (flags & FMT_PLUS_SIGN) {
            sign = '+';
            width--;
        } else if (flags & FMT_SPACE_SIGN) {
            sign = ' ';
            width--;
        }
    }
    if (flags & FMT_ALTERNATE_FORM) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }

    // Digits are collected lowest first and written out backwards below; base 2 needs at most 32
    // of them.
    char digits[66];
    int n = 0;
    if (num == 0)
        digits[n++] = '0';
    while (num != 0) {
        digits[n++] = (char)(DIGITS[num % (uint32_t)base] | lower);
        num /= (uint32_t)base;
    }

    // From here on precision is the number of digits to print and width the padding left over. For
    // -42 with width 6 and precision 4, the sign leaves 5, the digits leave 1, and the result is "
    // -0042".
    if (n > precision)
        precision = n;
    width -= precision;
    // Spaces go before the sign and prefix, zero padding after them. Whichever loop runs first
    // uses width up, so the later ones add nothing.
    if (!(flags & (FMT_ZERO_PAD | FMT_LEFT_JUSTIFY)))
        while (width-- > 0)
            *str++ = ' ';
    if (sign)
        *str++ = sign;
    if (flags & FMT_ALTERNATE_FORM) {
        if (base == 8) {
            *str++ = '0';
        } else if (base == 16) {
            *str++ = '0';
            *str++ = (char)('X' | lower);
        }
    }
    if (!(flags & FMT_LEFT_JUSTIFY))
        while (width-- > 0)
            *str++ = pad;
    while (n < precision--)
        *str++ = '0';
    while (n-- > 0)
        *str++ = digits[n];
    // Only a left-justified number still has width left here.
    while (width-- > 0)
        *str++ = ' ';
    return str;
}

// Expands fmt into buf, terminates it and returns the length without the terminator. The size of
// buf is not known here, so callers must make it large enough for the whole result.
int format_string(char* buf, const char* fmt, va_list args)
{
    char* str = buf;

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *str++ = *fmt;
            continue;
        }

        int flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= FMT_LEFT_JUSTIFY;
            else if (*fmt == '+')
                flags |= FMT_PLUS_SIGN;
            else if (*fmt == ' ')
                flags |= FMT_SPACE_SIGN;
            else if (*fmt == '#')
                flags |= FMT_ALTERNATE_FORM;
            else if (*fmt == '0')
                flags |= FMT_ZERO_PAD;
            else
                break;
        }

        int width = -1;
        if (is_digit(*fmt)) {
            width = read_decimal(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(args, int);
            if (width < 0) {
                // A negative '*' width means left-justify in its absolute value; negating as
                // unsigned avoids signed overflow.
                width = (int)(0u - (unsigned)width);
                flags |= FMT_LEFT_JUSTIFY;
            }
        }

        // -1 means no precision was given; a lone '.' or a negative '*' value counts as 0.
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = read_decimal(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        int base = 10;
        switch (*fmt) {
        case 'c':
            // Decrementing first reserves one column for the character itself, and a missing width
            // of -1 adds no padding.
            if (!(flags & FMT_LEFT_JUSTIFY))
                while (--width > 0)
                    *str++ = ' ';
            *str++ = (char)(uint8_t)va_arg(args, int);
            while (--width > 0)
                *str++ = ' ';
            continue;

        case 's': {
            const char* s = va_arg(args, const char*);
            // Without a precision the length limit is the largest size_t; with one, at most that
            // many characters are printed.
            int len = (int)str_length_n(s, precision < 0 ? (size_t)-1 : (size_t)precision);
            if (!(flags & FMT_LEFT_JUSTIFY))
                while (len < width--)
                    *str++ = ' ';
            for (int i = 0; i < len; i++)
                *str++ = s[i];
            while (len < width--)
                *str++ = ' ';
            continue;
        }

        case 'p':
            // Without a width a pointer gets eight zero-padded digits in upper case, so 0x9a0
            // prints as 000009A0.
            if (width == -1) {
                width = 8;
                flags |= FMT_ZERO_PAD;
            }
            str = format_number(str, (uint32_t)(uintptr_t)va_arg(args, void*), 16, width, precision, flags);
            continue;

        case 'n':
            *va_arg(args, int*) = (int)(str - buf);
            continue;

        case '%':
            *str++ = '%';
            continue;

        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FMT_LOWER_CASE;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGNED_VALUE;
            break;
        case 'u':
            break;

        // An unknown conversion is copied out with its '%'. If the format ends after the '%',
        // stepping back lets the loop's own increment land on the terminator instead of beyond it.
        default:
            *str++ = '%';
            if (*fmt)
                *str++ = *fmt;
            else
                --fmt; // the format ends here
            continue;
        }

        uint32_t num;
        if (qualifier == 'l') {
            num = (uint32_t)va_arg(args, long);
        } else if (qualifier == 'h') {
            int v = va_arg(args, int);
            // A short arrives promoted to int, so it is narrowed again: 0xffff prints as -1 with
            // %hd and as 65535 with %hu.
            num = (flags & FMT_SIGNED_VALUE) ? (uint32_t)(int32_t)(int16_t)v : (uint32_t)(uint16_t)v;
        } else {
            num = (uint32_t)va_arg(args, int);
        }
        str = format_number(str, num, base, width, precision, flags);
    }
    *str = '\0';
    return (int)(str - buf);
}

int format_to_buffer(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = format_string(buf, fmt, args);
    va_end(args);
    return n;
}

// The expanded text and its terminator must fit in SETUP_PRINTF_BUFFER bytes of stack. The
// returned length leaves out the carriage returns added during output.
int setup_printf(const char* fmt, ...)
{
    char buf[SETUP_PRINTF_BUFFER];
    va_list args;
    va_start(args, fmt);
    int n = format_string(buf, fmt, args);
    va_end(args);
    setup_puts(buf);
    return n;
}
