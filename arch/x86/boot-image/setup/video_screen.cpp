// The screen carried across the mode change: the text and the cursor found
// at entry to mode selection are copied into the heap and put back on the
// new screen, cut or padded with blanks to its size.
#include "bios.h"
#include "hw/far.h"
#include "seg_routines.h"
#include "setup.h"
#include "video.h"

saved_screen_state saved_screen;

constexpr uint32_t SCREEN_SAVE_RESERVE = 512; // heap kept free beside the copy
constexpr uint16_t BLANK_CELL = 0x0720;        // a space, grey on black

void video_save_screen(void)
{
    const screen_info& si = boot_params.screen_info;
    saved_screen.cols = si.orig_video_cols;
    saved_screen.rows = si.orig_video_lines;
    saved_screen.cursor_col = si.orig_x;
    saved_screen.cursor_row = si.orig_y;

    uint32_t bytes = (uint32_t)saved_screen.cols * (uint32_t)saved_screen.rows * 2;
    if (heap_free() < (int32_t)(bytes + SCREEN_SAVE_RESERVE))
        return;
    heap_align();
    uint16_t* copy = (uint16_t*)setup_pointer(heap_ptr);
    heap_ptr += bytes;
    set_fs(text_segment);
    copy_from_fs_seg(copy, 0, bytes);
    saved_screen.data = copy;
}

void video_restore_screen(void)
{
    const screen_info& si = boot_params.screen_info;
    const int xs = si.orig_video_cols, ys = si.orig_video_lines;
    const uint16_t* src = saved_screen.data;
    // Cells left in the text window: whatever size the BIOS data area
    // claims, nothing is written past the window.
    uint32_t room = TEXT_WINDOW_BYTES / 2;
    uint16_t dst = 0;

    set_fs(text_segment);
    for (int y = 0; y < ys && room; y++) {
        uint32_t pad = (uint32_t)xs;
        if (y < saved_screen.rows) {
            uint32_t n = (uint32_t)(saved_screen.cols < xs ? saved_screen.cols : xs);
            if (n > room)
                n = room;
            copy_to_fs_seg(dst, src, n * 2);
            dst = (uint16_t)(dst + n * 2);
            room -= n;
            src += saved_screen.cols;
            pad = xs >= saved_screen.cols ? (uint32_t)(xs - saved_screen.cols) : 0;
        }
        if (pad > room)
            pad = room;
        room -= pad;
        for (; pad; pad--, dst += 2)
            wrfs16(BLANK_CELL, dst);
    }

    int col = saved_screen.cursor_col, row = saved_screen.cursor_row;
    if (col >= xs)
        col = xs - 1;
    if (row >= ys)
        row = ys - 1;
    bios_regs r;
    video_bios(&r, VIDEO_SET_CURSOR << 8, 0, 0, (uint16_t)(row << 8 | (col & 0xff))); // page 0
    video_save_cursor();
}
