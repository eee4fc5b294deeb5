// COM1 at 0x3f8, programmed by the test kernel itself: 115200 baud, 8N1,
// FIFOs on, no interrupts. "\n" goes out as CR LF.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint16_t TK_COM1 = 0x3f8;

void serial_init();
void serial_putc(char c);
void serial_write(const char* s, size_t n);
void serial_puts(const char* s);
void serial_hex(uint64_t value); // "0x" and lowercase digits, no leading zeros
