// The decompressor's console (see console.h).
#include "console.h"

#include "decompressor.h"
#include "hw/io.h"
#include "mem_routines.h"
#include "serial.h"

// Setup derives the text page, CRT port and page size from the boot parameters, and later writes
// and scrolls rely on those four variables. A write works on local copies of the cursor, scrolls
// when a line ends on the last row, then stores the position back and programs the hardware with
// it. Screen output needs boot_params_ptr set as well.
uint8_t* screen_text_base;
uint16_t screen_crtc_port;
int32_t screen_lines;
int32_t screen_cols;

namespace {
constexpr uint8_t MODE_MONOCHROME = 7;
constexpr uintptr_t TEXT_COLOUR = 0xb8000;
constexpr uintptr_t TEXT_MONOCHROME = 0xb0000;
constexpr uint16_t CRTC_COLOUR = 0x3d4;
constexpr uint16_t CRTC_MONOCHROME = 0x3b4;
constexpr uint8_t CRTC_CURSOR_HIGH = 0x0e;
constexpr uint8_t CRTC_CURSOR_LOW = 0x0f;
} // namespace

void console_screen_setup(const struct boot_params* bp)
{
    const struct screen_info& si = bp->screen_info;
    bool mono = si.orig_video_mode == MODE_MONOCHROME;
    screen_text_base = (uint8_t*)(mono ? TEXT_MONOCHROME : TEXT_COLOUR);
    screen_crtc_port = mono ? CRTC_MONOCHROME : CRTC_COLOUR;
    screen_lines = si.orig_video_lines;
    screen_cols = si.orig_video_cols;
}

void screen_scroll(void)
{
    // With zero lines, screen_lines - 1 would become a huge unsigned length below.
    if (screen_lines <= 0 || screen_cols <= 0)
        return;
    size_t row = (size_t)screen_cols * 2;
    size_t last = (size_t)(screen_lines - 1) * row;
    // The ranges overlap, so bytes must be copied from low to high addresses. At 80x25 a row is
    // 160 bytes and last is 3840.
    mem_copy(screen_text_base, screen_text_base + row, last);
    // Steps of 2 leave the attribute bytes, and so the colours, alone.
    for (size_t i = last; i < last + row; i += 2)
        screen_text_base[i] = ' ';
}

void console_write(const char* s)
{
    if (serial_console_port) {
        for (const char* p = s; *p; p++) {
            if (*p == '\n')
                serial_write_byte(serial_console_port, '\r');
            serial_write_byte(serial_console_port, (uint8_t)*p);
        }
    }

    // Also covers a page with mode, lines and columns all 0: nothing to show.
    if (screen_lines <= 0 || screen_cols <= 0)
        return;

    struct screen_info& si = boot_params_ptr->screen_info;
    int32_t x = si.orig_x, y = si.orig_y;
    if (x >= screen_cols)
        x = screen_cols - 1;
    if (y >= screen_lines)
        y = screen_lines - 1;

    for (const char* p = s; *p; p++) {
        bool new_line = *p == '\n';
        if (!new_line) {
            screen_text_base[((size_t)x + (size_t)y * (size_t)screen_cols) * 2] = (uint8_t)*p;
            // Filling the last column wraps at once, so x stays a valid column; a newline right
            // after a full row leaves an empty one.
            new_line = ++x >= screen_cols;
        }
        if (new_line) {
            if (y + 1 >= screen_lines)
                screen_scroll();
            else
                y++;
            x = 0;
        }
    }

    si.orig_x = (uint8_t)x;
    si.orig_y = (uint8_t)y;

    // The cursor position counts cells, not bytes: column 79 of row 24 at 80 columns is 1999
    // (0x7cf), sent as 0x07 and 0xcf. Each index write must precede its data write.
    uint32_t pos = (uint32_t)(x + y * screen_cols);
    outb(CRTC_CURSOR_HIGH, screen_crtc_port);
    outb((uint8_t)(pos >> 8), (uint16_t)(screen_crtc_port + 1));
    outb(CRTC_CURSOR_LOW, screen_crtc_port);
    outb((uint8_t)pos, (uint16_t)(screen_crtc_port + 1));
}

void boot_console_init(void) { serial_options_apply(); }
