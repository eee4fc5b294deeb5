/*
 * Writes text to COM1 by polling, one byte at a time through put_char, so serial_init must have
 * set the port up first.
 */
#include "serial.h"

#include "hw.h"

namespace {

constexpr uint16_t COM1 = 0x3f8;
constexpr uint16_t UART_LSR = 5;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr int MAX_STATUS_READS = 65535;

void put_byte(char c)
{
    // The wait is bounded: a port that never reports empty costs time, not a hang.
    for (int i = 0; i < MAX_STATUS_READS && !(inb(COM1 + UART_LSR) & LSR_THR_EMPTY); ++i) {
    }
    outb(COM1, (uint8_t)c);
}

void put_char(char c)
{
    if (c == '\n')
        put_byte('\r');
    put_byte(c);
}

} // namespace

// 115200 baud, 8 data bits, no parity, one stop bit, no interrupts.
void serial_init()
{
    outb(COM1 + 1, 0x00);
    // Bit 7 maps the divisor over ports +0 and +1 until 0x03 clears it.
    outb(COM1 + 3, 0x80);
    outb(COM1 + 0, 0x01);
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);
    outb(COM1 + 2, 0x00);
    outb(COM1 + 4, 0x03);
}

void serial_write(const char* s, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        put_char(s[i]);
}

void serial_puts(const char* s)
{
    while (*s)
        put_char(*s++);
}

void serial_hex(uint64_t value)
{
    char buf[19];
    int n = 0;
    buf[n++] = '0';
    buf[n++] = 'x';
    // The skip ends at shift 0, so zero prints as 0x0.
    int shift = 60;
    while (shift > 0 && ((value >> shift) & 0xf) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        buf[n++] = "0123456789abcdef"[(value >> shift) & 0xf];
    serial_write(buf, (uint32_t)n);
}
