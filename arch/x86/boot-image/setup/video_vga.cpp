// The VGA adapter record: the standard text modes of CGA, MDA, HGC, EGA and
// VGA adapters, the VGA register steps the set operations share, and the
// recorders that put the current screen into screen_info.
#include "bios.h"
#include "hw/far.h"
#include "hw/io.h"
#include "setup.h"
#include "video.h"

uint16_t text_segment;
int adapter_class;
int forced_cols, forced_rows;
int restore_needed;

void video_bios(bios_regs* regs, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx)
{
    bios_regs_init(regs);
    regs->ax = ax;
    regs->bx = bx;
    regs->cx = cx;
    regs->dx = dx;
    bios_interrupt(BIOS_VIDEO, regs, regs);
}

// ---------------------------------------------------------------------------
// Recorders.

constexpr uint8_t SCREEN_CURSOR_HIDDEN = 0x01; // screen_info.flags
constexpr uint8_t CURSOR_DISABLE = 0x20;       // start line bit 5

void video_save_cursor(void)
{
    bios_regs r;
    video_bios(&r, VIDEO_GET_CURSOR << 8); // page 0
    screen_info& si = boot_params.screen_info;
    si.orig_x = r.dl;
    si.orig_y = r.dh;
    if ((r.ch & CURSOR_DISABLE) || (r.ch & 0x1f) > (r.cl & 0x1f))
        si.flags |= SCREEN_CURSOR_HIDDEN;
}

void video_save_mode_params(void)
{
    bios_regs r;
    screen_info& si = boot_params.screen_info;

    video_save_cursor();
    video_bios(&r, VIDEO_GET_MODE << 8);
    uint8_t mode = r.al & 0x7f;
    si.orig_video_mode = mode;
    si.orig_video_page = r.bh;
    text_segment = mode == 7 ? 0xb000 : 0xb800;

    set_fs(0);
    si.orig_video_points = rdfs16(BDA_CHAR_HEIGHT);
    int cols = rdfs16(BDA_SCREEN_COLUMNS);
    int rows = adapter_class == ADAPTER_CGA ? 25 : rdfs8(BDA_SCREEN_ROWS_MINUS_1) + 1;
    if (forced_cols)
        cols = forced_cols;
    if (forced_rows)
        rows = forced_rows;
    si.orig_video_cols = (uint8_t)cols;
    si.orig_video_lines = (uint8_t)rows;
}

// ---------------------------------------------------------------------------
// VGA registers.

constexpr uint16_t VGA_MISC_READ = 0x3cc;
constexpr uint16_t VGA_MISC_WRITE = 0x3c2;

uint16_t vga_crtc_port(void)
{
    return (inb(VGA_MISC_READ) & 1) ? 0x3d4 : 0x3b4;
}

void vga_crtc_write(uint16_t port, uint8_t index, uint8_t value)
{
    outw((uint16_t)(value << 8 | index), port);
}

uint8_t vga_crtc_read(uint16_t port, uint8_t index)
{
    outb(index, port);
    return inb(port + 1);
}

void vga_load_8x8_font(void)
{
    bios_regs r;
    video_bios(&r, VIDEO_FONT_8X8, 0);
    video_bios(&r, VIDEO_ALT_SELECT << 8, VIDEO_ALT_PRINT_SCREEN);
    video_bios(&r, VIDEO_ALT_SELECT << 8 | 1, VIDEO_ALT_CURSOR_EMUL); // emulation off
    video_bios(&r, VIDEO_SET_CURSOR_SHAPE << 8, 0, 0x0607);
}

void vga_load_8x14_font(void)
{
    bios_regs r;
    video_bios(&r, VIDEO_FONT_8X14, 0);
    video_bios(&r, VIDEO_ALT_SELECT << 8 | 1, VIDEO_ALT_CURSOR_EMUL);
    video_bios(&r, VIDEO_SET_CURSOR_SHAPE << 8, 0, 0x0b0c);
}

// 480 scan lines: vertical timing of the 640x480 modes. Each word is one
// CRTC write, value in the high byte, index in the low; the first one also
// lifts the write protection of registers 0-7.
static const uint16_t crtc_480_lines[] = {
    0x0c11, // vertical retrace end
    0x0b06, // vertical total
    0x3e07, // overflow
    0xea10, // vertical retrace start
    0xdf12, // vertical display end
    0xe715, // vertical blank start
    0x0416, // vertical blank end
};

void vga_480_scanlines(void)
{
    uint16_t port = vga_crtc_port();
    for (uint16_t w : crtc_480_lines)
        outw(w, port);
    outb((uint8_t)((inb(VGA_MISC_READ) & 0x0d) | 0xe2), VGA_MISC_WRITE);
}

// ---------------------------------------------------------------------------
// The record's mode lists, one per adapter class.

static const char name_cga[] = "CGA/MDA/HGC";
static const char name_ega[] = "EGA";
static const char name_vga[] = "VGA";

static const video_mode_entry modes_cga[] = {
    {0x0f00, 80, 25, 0},
};
static const video_mode_entry modes_ega[] = {
    {0x0f00, 80, 25, 0},
    {0x0f01, 80, 43, 0},
};
static const video_mode_entry modes_vga[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

static const char* const class_names[] = {name_cga, name_ega, name_vga};
static const video_mode_entry* const class_modes[] = {modes_cga, modes_ega, modes_vga};
static const uint8_t class_counts[] = {
    sizeof modes_cga / sizeof modes_cga[0],
    sizeof modes_ega / sizeof modes_ega[0],
    sizeof modes_vga / sizeof modes_vga[0],
};

int vga_adapter_probe(void)
{
    bios_regs r;
    int cls = ADAPTER_CGA;

    video_bios(&r, VIDEO_ALT_SELECT << 8, VIDEO_ALT_EGA_INFO);
    boot_params.screen_info.orig_video_ega_bx = r.bx;
    if (r.bl != VIDEO_ALT_EGA_INFO) { // an EGA BIOS answered
        video_bios(&r, VIDEO_DISPLAY_COMBO);
        if (r.al == 0x1a) {
            cls = ADAPTER_VGA;
            boot_params.screen_info.orig_video_isVGA = 1;
        } else {
            cls = ADAPTER_EGA;
        }
    }
    adapter_class = cls;
    video_adapter& a = video_adapters[VIDEO_ADAPTER_VGA];
    a.name = class_names[cls];
    a.modes = class_modes[cls];
    return class_counts[cls];
}

int vga_mode_set(const video_mode_entry* mode)
{
    bios_regs r;

    video_bios(&r, VIDEO_GET_MODE << 8);
    video_bios(&r, r.al == 7 ? 7 : 3); // AH=00h: the base text mode
    restore_needed = 1;
    forced_cols = mode->cols;
    forced_rows = mode->rows;

    uint8_t display_end = 0xdf; // 479
    switch (mode->id) {
    case 0x0f01:
        vga_load_8x8_font();
        return 0;
    case 0x0f02:
        video_bios(&r, VIDEO_ALT_SELECT << 8 | 1, VIDEO_ALT_SCANLINES); // 350 lines
        video_bios(&r, 0x0003);
        vga_load_8x8_font();
        return 0;
    case 0x0f03:
        vga_load_8x14_font();
        return 0;
    case 0x0f05:
        vga_480_scanlines();
        break;
    case 0x0f06:
        vga_480_scanlines();
        vga_load_8x14_font();
        display_end = 0xdb; // 475: 34 rows of 14 lines
        break;
    case 0x0f07:
        vga_480_scanlines();
        vga_load_8x8_font();
        break;
    default:
        return 0;
    }
    // Vertical display end: bits 0-7 in register 0x12, bit 8 in bit 1 and
    // bit 9 in bit 6 of the overflow register 0x07.
    uint16_t port = vga_crtc_port();
    vga_crtc_write(port, 0x07, 0x3e);
    vga_crtc_write(port, 0x12, display_end);
    return 0;
}
