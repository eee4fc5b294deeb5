// The screen carried across the mode change: when it is saved, how it is put
// back on a screen of another size, where the cursor goes, and that nothing
// is written past the text window.
#include <gtest/gtest.h>

#include "support.h"

using test::VideoRig;

namespace {

uint16_t pattern(int x, int y) { return (uint16_t)((0x80 + y) << 8 | x); }

struct Geometry {
    int cols, rows;
};

// Records a screen of the given size with the cursor at (col, row), fills
// it with the pattern and saves it.
void save(VideoRig& rig, Geometry g, int col, int row)
{
    screen_info& si = boot_params.screen_info;
    si.orig_video_cols = (uint8_t)g.cols;
    si.orig_video_lines = (uint8_t)g.rows;
    si.orig_x = (uint8_t)col;
    si.orig_y = (uint8_t)row;
    text_segment = rig.video.mode == 7 ? 0xb000 : 0xb800;
    for (int y = 0; y < g.rows; y++)
        for (int x = 0; x < g.cols; x++)
            rig.video.set_cell((uint32_t)(y * g.cols + x), pattern(x, y));
    video_save_screen();
}

// Puts the saved screen back onto a screen of the given size, whose text
// memory holds 0xeeee everywhere in the window.
void restore(VideoRig& rig, Geometry g)
{
    for (uint32_t i = 0; i < 0x4000; i++)
        rig.video.set_cell(i, 0xeeee);
    boot_params.screen_info.orig_video_cols = (uint8_t)g.cols;
    boot_params.screen_info.orig_video_lines = (uint8_t)g.rows;
    video_restore_screen();
}

struct RestoreCase {
    const char* what;
    Geometry before, after;
    int cursor_col, cursor_row;
    int col_after, row_after;
};

TEST(ScreenRestore, CutsPadsAndBlanksToTheNewSize)
{
    const RestoreCase cases[] = {
        {"same size", {80, 25}, {80, 25}, 5, 7, 5, 7},
        {"taller: rows beyond the saved ones blank", {80, 25}, {80, 50}, 0, 24, 0, 24},
        {"shorter: saved rows beyond it dropped", {80, 50}, {80, 25}, 10, 40, 10, 24},
        {"narrower: each row cut", {80, 25}, {40, 25}, 79, 24, 39, 24},
        {"wider: each row padded", {40, 25}, {80, 25}, 39, 3, 39, 3},
        {"wider and taller", {80, 25}, {132, 43}, 79, 24, 79, 24},
        {"narrower and shorter", {132, 60}, {80, 25}, 131, 59, 79, 24},
    };
    for (const RestoreCase& c : cases) {
        VideoRig rig(0xffff);
        save(rig, c.before, c.cursor_col, c.cursor_row);
        ASSERT_NE(saved_screen.data, nullptr) << c.what;
        restore(rig, c.after);
        int wrong = 0;
        for (int y = 0; y < c.after.rows; y++)
            for (int x = 0; x < c.after.cols; x++) {
                uint16_t want = (x < c.before.cols && y < c.before.rows) ? pattern(x, y) : 0x0720;
                wrong += rig.video.cell((uint32_t)(y * c.after.cols + x)) != want;
            }
        EXPECT_EQ(wrong, 0) << c.what;
        EXPECT_EQ(rig.video.cell((uint32_t)(c.after.rows * c.after.cols)), 0xeeee) << c.what;
        EXPECT_EQ(rig.video.cursor_col, c.col_after) << c.what;
        EXPECT_EQ(rig.video.cursor_row, c.row_after) << c.what;
        EXPECT_EQ(boot_params.screen_info.orig_x, c.col_after) << c.what; // recorded again
        EXPECT_EQ(boot_params.screen_info.orig_y, c.row_after) << c.what;
    }
}

TEST(ScreenSave, NeedsTheCopyAndHalfAKilobyteOfHeap)
{
    const struct {
        uint32_t free;
        bool saved;
    } cases[] = {{80 * 25 * 2 + 512, true}, {80 * 25 * 2 + 511, false}, {0, false}};
    for (const auto& c : cases) {
        VideoRig rig(0x5120 + c.free);
        save(rig, {80, 25}, 0, 0);
        EXPECT_EQ(saved_screen.data != nullptr, c.saved) << c.free;
        EXPECT_EQ(heap_ptr, 0x5120u + (c.saved ? 4000 : 0)) << c.free;
        // The geometry is recorded either way.
        EXPECT_EQ(saved_screen.cols, 80);
        EXPECT_EQ(saved_screen.rows, 25);
    }
}

TEST(ScreenSave, AFiftyRowScreenAtEntryIsSavedAsItsFirst25Rows)
{
    VideoRig rig;
    rig.video.set_bda(80, 49, 8);
    boot_params.hdr.vid_mode = VID_MODE_NORMAL;
    video_select_mode();
    EXPECT_EQ(saved_screen.rows, 25);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
}

// Whatever size the BIOS data area claims for the new mode, the restore
// writes within the 32 KiB text window and no further.
TEST(ScreenRestore, NeverWritesPastTheTextWindow)
{
    const struct {
        const char* what;
        uint8_t mode;
        Geometry before, after;
    } cases[] = {
        {"blank rows past the window", 3, {80, 25}, {255, 255}},
        {"saved rows past the window", 3, {200, 100}, {200, 100}},
        {"monochrome window ends where the colour one starts", 7, {80, 25}, {255, 255}},
    };
    for (const auto& c : cases) {
        VideoRig rig(0xffff);
        bios_regs r;
        video_bios(&r, c.mode);
        save(rig, c.before, 0, 0);
        ASSERT_NE(saved_screen.data, nullptr) << c.what;
        uint32_t window_end = rig.video.text_base() + TEXT_WINDOW_BYTES;
        host::FarMemory& mem = host::far_memory();
        for (uint32_t a = window_end; a < window_end + 0x400; a++)
            mem.bytes[a] = 0x5a;
        restore(rig, c.after);
        int touched = 0;
        for (uint32_t a = window_end; a < window_end + 0x400; a++)
            touched += mem.bytes[a] != 0x5a;
        EXPECT_EQ(touched, 0) << c.what;
        // The window itself is written to its last cell.
        EXPECT_NE(rig.video.cell(0x3fff), 0xeeee) << c.what;
        // And the restore did not wrap round to the window's start.
        EXPECT_EQ(rig.video.cell(0), pattern(0, 0)) << c.what;
    }
}

} // namespace
