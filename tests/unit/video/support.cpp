// What the video code takes from the rest of the setup program and that the
// tests do not link: the page and the heap's end (main.cpp).
#include "setup.h"

struct boot_params boot_params;
uint32_t heap_end;

// No serial console in these tests: the output goes to the BIOS screen.
#include "serial.h"
int serial_console_port;
void serial_write_byte(int, uint8_t) {}
