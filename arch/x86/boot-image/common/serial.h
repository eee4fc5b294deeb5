// The early serial console: an 8250/16550 UART chosen on the command line
// ("earlyprintk=..." or "console=uart[8250],io,...") and the bounded byte
// output both programs use.
#pragma once
#include <stdint.h>

// The UART's base port; 0: no serial console. Written only by
// serial_port_init.
extern int serial_console_port;

constexpr int SERIAL_DEFAULT_PORT = 0x3f8;
constexpr int SERIAL_DEFAULT_BAUD = 9600;
constexpr int UART_CLOCK_BAUD = 115200; // divisor = 115200 / baud
constexpr uint32_t SERIAL_READY_READS = 65535;

// Writes b to the UART at port once its transmitter is empty, or after
// 65,535 status reads without that (no '\r' is added here).
void serial_write_byte(int port, uint8_t b);

// 8 data bits, no parity, 1 stop bit at baud (0 gives 9600); no interrupts,
// FIFOs off, DTR and RTS on; then serial_console_port = port.
void serial_port_init(int port, int baud);

// The baud that the UART's divisor latch holds; 0 for a divisor of 0.
int uart_read_baud(int port);

// The "earlyprintk" and "console" steps; each may call serial_port_init.
void earlyprintk_apply(void);
void console_uart_apply(void);

// Both steps, the second only when the first set up no port. The setup's
// setup_console_init and the decompressor's boot_console_init are this.
void serial_options_apply(void);
