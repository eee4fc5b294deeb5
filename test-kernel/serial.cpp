#include "tk_serial.h"

#include "hw/io.h"

namespace {
// 8250/16550 registers, as offsets from the base port.
constexpr uint16_t UART_DATA = 0; // with DLAB: divisor low byte
constexpr uint16_t UART_IER  = 1; // with DLAB: divisor high byte
constexpr uint16_t UART_FCR  = 2;
constexpr uint16_t UART_LCR  = 3;
constexpr uint16_t UART_MCR  = 4;
constexpr uint16_t UART_LSR  = 5;

constexpr uint8_t LCR_DLAB     = 0x80;
constexpr uint8_t LCR_8N1      = 0x03;
constexpr uint8_t FCR_ENABLE   = 0x07; // FIFOs on, both cleared
constexpr uint8_t MCR_DTR_RTS  = 0x03;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint16_t DIVISOR_115200 = 1;
// A UART that never drains must not hang the report: write anyway.
constexpr unsigned SEND_WAIT_LIMIT = 65535;
} // namespace

void serial_init()
{
    outb(0x00, TK_COM1 + UART_IER);
    outb(LCR_DLAB, TK_COM1 + UART_LCR);
    outb(DIVISOR_115200 & 0xff, TK_COM1 + UART_DATA);
    outb(DIVISOR_115200 >> 8, TK_COM1 + UART_IER);
    outb(LCR_8N1, TK_COM1 + UART_LCR);
    outb(FCR_ENABLE, TK_COM1 + UART_FCR);
    outb(MCR_DTR_RTS, TK_COM1 + UART_MCR);
}

static void send(uint8_t byte)
{
    for (unsigned i = 0; i < SEND_WAIT_LIMIT; ++i)
        if (inb(TK_COM1 + UART_LSR) & LSR_THR_EMPTY)
            break;
    outb(byte, TK_COM1 + UART_DATA);
}

void serial_putc(char c)
{
    if (c == '\n')
        send('\r');
    send((uint8_t)c);
}

void serial_write(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        serial_putc(s[i]);
}

void serial_puts(const char* s)
{
    while (*s)
        serial_putc(*s++);
}

void serial_hex(uint64_t value)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value);
    serial_putc('0');
    serial_putc('x');
    while (n)
        serial_putc(digits[--n]);
}
