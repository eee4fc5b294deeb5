/*
 * Widens 8-bit text into the NUL-terminated 16-bit strings the firmware's console takes, a chunk
 * at a time. The number printers fill a local buffer from its end and go out the same way; text
 * sent before console_init is dropped.
 */
#include "console.h"

namespace {

efi_simple_text_output_protocol* console;

constexpr uint32_t CHUNK = 126;  // UTF-16 units per OutputString call, "\r\n" included

void emit(const char* text, uint32_t n)
{
    efi_char16_t buf[CHUNK + 2];
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (text[i] == '\n')
            buf[k++] = '\r';
        buf[k++] = (uint8_t)text[i];
        // At most 125 units are held before a character, so a final CR LF makes 127 and the NUL
        // takes the last of 128.
        if (k >= CHUNK || i + 1 == n) {
            buf[k] = 0;
            if (console)
                console->output_string(console, buf);
            k = 0;
        }
    }
}

} // namespace

void console_init(efi_simple_text_output_protocol* out) { console = out; }

void say_n(const char* text, uint32_t n) { emit(text, n); }

void say(const char* text)
{
    uint32_t n = 0;
    while (text[n])
        ++n;
    emit(text, n);
}

void say_hex(uint64_t value)
{
    char buf[19];
    int i = sizeof buf;
    do {
        buf[--i] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    buf[--i] = 'x';
    buf[--i] = '0';
    emit(buf + i, uint32_t(sizeof buf - i));
}

void say_dec(uint64_t value)
{
    // 2^64 - 1 has exactly 20 digits.
    char buf[20];
    int i = sizeof buf;
    do {
        buf[--i] = char('0' + value % 10);
        value /= 10;
    } while (value);
    emit(buf + i, uint32_t(sizeof buf - i));
}
