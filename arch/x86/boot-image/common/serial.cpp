// The serial console options and the UART set-up both programs share
// (see serial.h).
#include "serial.h"

#include "cmdline.h"
// <hw/...>, not "hw/...": from common/ the quoted form would find
// common/hw/ before a host stand-in that tests put first on the path.
#include <hw/cpu.h>
#include <hw/io.h>
#include "routines.h"

int serial_console_port;

namespace {
// UART registers, by offset from the base port.
constexpr int UART_DATA = 0;   // transmit holding; divisor latch low while DLAB
constexpr int UART_IER = 1;    // interrupt enable; divisor latch high while DLAB
constexpr int UART_FCR = 2;
constexpr int UART_LCR = 3;
constexpr int UART_MCR = 4;
constexpr int UART_LSR = 5;
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR_RTS = 0x03;
constexpr uint8_t LSR_THR_EMPTY = 0x20;

constexpr char EARLYPRINTK_OPTION[] = "earlyprintk";
constexpr char CONSOLE_OPTION[] = "console";
constexpr int EARLYPRINTK_BUFFER = 32;
constexpr int CONSOLE_BUFFER = 64;

const int tty_ports[2] = {0x3f8, 0x2f8};

// The register's I/O port: the base plus the offset, in 16 bits. The base is
// whatever the command line gave, up to the largest int, so the sum is made
// unsigned.
uint16_t reg(int port, int offset) { return (uint16_t)((unsigned int)port + (unsigned int)offset); }
} // namespace

void serial_write_byte(int port, uint8_t b)
{
    uint32_t reads = 1;
    bool ready = inb(reg(port, UART_LSR)) & LSR_THR_EMPTY;
    while (!ready && reads < SERIAL_READY_READS) {
        cpu_relax();
        ready = inb(reg(port, UART_LSR)) & LSR_THR_EMPTY;
        reads++;
    }
    outb(b, reg(port, UART_DATA));
}

void serial_port_init(int port, int baud)
{
    // A speed that is 0 once cut to our width means the default, not a
    // division by zero.
    if (baud == 0)
        baud = SERIAL_DEFAULT_BAUD;

    outb(LCR_8N1, reg(port, UART_LCR));
    outb(0x00, reg(port, UART_IER));
    outb(0x00, reg(port, UART_FCR));
    outb(MCR_DTR_RTS, reg(port, UART_MCR));

    int divisor = UART_CLOCK_BAUD / baud;
    uint8_t lcr = inb(reg(port, UART_LCR));
    outb(lcr | LCR_DLAB, reg(port, UART_LCR));
    outb((uint8_t)(divisor & 0xff), reg(port, UART_DATA));
    outb((uint8_t)((divisor >> 8) & 0xff), reg(port, UART_IER));
    outb(lcr & ~LCR_DLAB, reg(port, UART_LCR));

    serial_console_port = port;
}

int uart_read_baud(int port)
{
    uint8_t lcr = inb(reg(port, UART_LCR));
    outb(lcr | LCR_DLAB, reg(port, UART_LCR));
    uint8_t low = inb(reg(port, UART_DATA));
    uint8_t high = inb(reg(port, UART_IER));
    outb(lcr, reg(port, UART_LCR));

    unsigned int divisor = (unsigned int)high << 8 | low;
    return divisor ? (int)(UART_CLOCK_BAUD / divisor) : 0;
}

void earlyprintk_apply(void)
{
    char v[EARLYPRINTK_BUFFER];
    if (cmdline_option_value(EARLYPRINTK_OPTION, v, sizeof v) <= 0)
        return;

    int pos = 0;
    int port = 0;
    int baud = SERIAL_DEFAULT_BAUD;

    if (str_compare_n(v, "serial", 6) == 0) {
        port = SERIAL_DEFAULT_PORT;
        pos = 6;
    }
    if (v[pos] == ',')
        pos++;

    if (pos == 7 && str_compare_n(v + 7, "0x", 2) == 0) {
        char* end;
        port = (int)parse_unsigned(v + 7, &end, 16);
        if (port == 0 || end == v + 7)
            port = SERIAL_DEFAULT_PORT;
        else
            pos = (int)(end - v);
    } else if (str_compare_n(v + pos, "ttyS", 4) == 0) {
        char n = v[pos + 4];
        port = tty_ports[n == '1' ? 1 : 0];
        pos += n ? 5 : 4;
    }

    if (v[pos] == ',')
        pos++;

    char* end;
    baud = (int)parse_unsigned(v + pos, &end, 0);
    if (baud == 0 || end == v + pos)
        baud = SERIAL_DEFAULT_BAUD;

    if (port != 0)
        serial_port_init(port, baud);
}

void console_uart_apply(void)
{
    char v[CONSOLE_BUFFER];
    if (cmdline_option_value(CONSOLE_OPTION, v, sizeof v) <= 0)
        return;

    char* end;
    int port;
    if (str_compare_n(v, "uart8250,io,", 12) == 0)
        port = (int)parse_unsigned(v + 12, &end, 0);
    else if (str_compare_n(v, "uart,io,", 8) == 0)
        port = (int)parse_unsigned(v + 8, &end, 0);
    else
        return;
    if (port == 0)
        return;

    int baud;
    if (*end == ',')
        baud = (int)parse_unsigned(end + 1, nullptr, 0);
    else
        baud = uart_read_baud(port);
    if (baud == 0)
        baud = SERIAL_DEFAULT_BAUD;

    serial_port_init(port, baud);
}

void serial_options_apply(void)
{
    earlyprintk_apply();
    if (serial_console_port == 0)
        console_uart_apply();
}
