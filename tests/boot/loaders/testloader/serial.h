// Loader messages on COM1.
#pragma once

#include <stdint.h>

void serial_init();
void serial_puts(const char* s);
void serial_write(const char* s, uint32_t n);
void serial_hex(uint64_t value); // 0x-prefixed, no leading zeros
