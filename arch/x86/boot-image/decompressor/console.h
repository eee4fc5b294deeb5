// The decompressor's console: messages into the VGA text page (0xb8000, or
// 0xb0000 in monochrome mode 7) with the hardware cursor following, and a
// copy to the serial console when one is set up ("\n" as "\r\n" there).
// The cursor lives in the boot-parameters page (screen_info.orig_x/orig_y),
// so the kernel finds it where the boot image left it.
#pragma once
#include <stdint.h>

#include "boot_params.h"

// Set once by console_screen_setup; host tests point screen_text_base at a
// buffer of screen_lines x screen_cols cells (character, attribute).
extern uint8_t* screen_text_base;
extern uint16_t screen_crtc_port; // CRT controller index; data at +1
extern int32_t screen_lines;
extern int32_t screen_cols;

void console_screen_setup(const struct boot_params* bp);

// s to the serial console, then to the screen from the cursor on. A screen
// with no rows or no columns gets nothing; a cursor outside the page is
// first moved to its nearest cell.
void console_write(const char* s);

// Moves the page up one row and blanks the characters of the last row.
void screen_scroll(void);

// Chooses and programs the serial console from the command line.
void boot_console_init(void);
