// The EFI test loader's messages, on the firmware's text console (which
// OVMF also copies to COM1). Each "\n" goes out as "\r\n".
#pragma once

#include <stdint.h>

#include "efi-stub/efi.h"

void console_init(efi_simple_text_output_protocol* out);
void say(const char* text);
void say_n(const char* text, uint32_t n);
void say_hex(uint64_t value);  // 0x-prefixed, no leading zeros
void say_dec(uint64_t value);
