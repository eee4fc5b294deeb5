// Searching the boot command line: a NUL-terminated byte string at a linear
// address (0: none). Bytes 0x01-0x20 separate words; names compare byte for
// byte from a word's first byte; no quoting. The line is read through a
// 64 KiB window whose base is the address with its low four bits cleared
// (a real-mode segment in the setup), so at most 0x10000 - (address & 15)
// bytes are examined.
//
// A flag counts when cmdline_option_present returns > 0, a value when
// cmdline_option_value returns > 0.
#pragma once
#include <stdint.h>

// A linear address: 32 bits in the setup, 64 in the protected-mode part.
using linear_address = uintptr_t;

// Copies the value of the LAST word name=value into buffer (at most
// buffer_size - 1 bytes, then a NUL; nothing written when buffer_size is 0)
// and returns its full length. -1: no command line (buffer untouched), or
// no such word (buffer holds an empty string).
int cmdline_find_value(linear_address line, const char* name, char* buffer, int buffer_size);

// 1-based position of the first word equal to name; 0 when there is none;
// -1 when there is no command line.
int cmdline_find_flag(linear_address line, const char* name);

// The same searches on the boot-parameters page's command line; -1 also
// when the program cannot reach it.
int cmdline_option_value(const char* name, char* buffer, int buffer_size);
int cmdline_option_present(const char* name);

// ---- Per program: where the line is and how its bytes are read ----------
// The command line's address (0: none) in *line and 0, or -1 when this
// program cannot reach it (the setup: at or above 1 MiB).
int boot_cmdline(linear_address* line);
// Opens the window around line; returns the window offset of its first
// byte (line & 15). Bytes at window offsets up to 0xffff may be read until
// cmdline_window_close.
uint32_t cmdline_window_open(linear_address line);
uint8_t cmdline_window_byte(uint32_t offset);
void cmdline_window_close(void);
