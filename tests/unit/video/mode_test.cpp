// Mode selection: matching a mode value against the adapters (menu index,
// id, size code, extended ranges, the special values and the 0x8000 flag),
// and the main sequence with its retry and the value left in vid_mode.
#include <gtest/gtest.h>

#include "support.h"

using host::Display;
using test::VideoRig;

namespace {

// A VGA with a VESA BIOS offering one 132x60 text mode (id 0x308) and one
// whose height reads 0 (id 0x309: hidden in the menu), both settable; BIOS
// mode 0x13 exists, mode 0x20 does not.
struct MatchRig : VideoRig {
    explicit MatchRig(Display d = Display::vga)
    {
        video.display = d;
        video.vbe = true;
        video.vbe_modes[0x108] = {0x0f, 132, 60, true};
        video.vbe_modes[0x109] = {0x0f, 132, 0, true};
        video.vbe_modes[0x150] = {0x1f, 640, 480, true}; // graphics: refused
        video.write_vbe_list({0x108, 0x109});
        video_probe_adapters(0);
        bios.calls.clear();
        bios.events.clear();
    }
};

struct MatchCase {
    uint16_t value;
    int result;
    int cols, rows;       // forced counts afterwards
    uint16_t vbe_current; // VBE mode set (0xffff: none)
    uint8_t bios_mode;    // BIOS mode afterwards
};

TEST(VideoSetMode, MatchesIndexIdSizeCodeAndExtendedRanges)
{
    const MatchCase cases[] = {
        {0xffff, 0, 80, 25, 0xffff, 3},     // normal: id 0x0f00
        {0xfffe, 0, 80, 50, 0xffff, 3},     // extended: id 0x0f01
        {0x0000, 0, 80, 25, 0xffff, 3},     // menu index 0
        {0x0001, 0, 80, 50, 0xffff, 3},     // menu index 1
        {0x0006, 0, 80, 60, 0xffff, 3},     // index 6: 0x0f07
        {0x0007, 0, 132, 60, 0x108, 3},     // index 7: the VESA mode
        {0x0008, -1, 0, 0, 0xffff, 3},      // the hidden entry takes no index
        {0x0f02, 0, 80, 43, 0xffff, 3},     // by id
        {0x1950, 0, 80, 25, 0xffff, 3},     // size code 25 x 256 + 80
        {0x3c84, 0, 132, 60, 0x108, 3},     // size code 60 x 256 + 132
        {0x0309, 0, 132, 0, 0x109, 3},      // a hidden entry by its id
        {0x0250, -1, 0, 0, 0xffff, 3},      // unlisted VBE id: 4F01h fails
        {0x0350, -1, 0, 0, 0xffff, 3},      // unlisted VBE id: a graphics mode
        {0x0113, 0, 0, 0, 0xffff, 0x13},    // BIOS range, before any scan
        {0x0120, -1, 0, 0, 0xffff, 3},      // BIOS range, no such mode
        {0x0180, -1, 0, 0, 0xffff, 3},      // past the BIOS range
        {0x7ffd, -1, 0, 0, 0xffff, 3},      // "fffd" typed: no match
        {0x0f04, 0, 0, 0, 0xffff, 3},       // keep the current mode
    };
    for (const MatchCase& c : cases) {
        MatchRig rig;
        EXPECT_EQ(video_set_mode(c.value), c.result) << std::hex << c.value;
        EXPECT_EQ(forced_cols, c.cols) << std::hex << c.value;
        EXPECT_EQ(forced_rows, c.rows) << std::hex << c.value;
        EXPECT_EQ(rig.video.vbe_current, c.vbe_current) << std::hex << c.value;
        EXPECT_EQ(rig.video.mode, c.bios_mode) << std::hex << c.value;
    }
}

TEST(VideoSetMode, CurrentModeTouchesNothing)
{
    MatchRig rig;
    EXPECT_EQ(video_set_mode(VID_MODE_CURRENT), 0);
    EXPECT_TRUE(rig.bios.calls.empty());
    EXPECT_TRUE(rig.bios.events.empty());
}

TEST(VideoSetMode, EgaAndCgaRefuseWhatTheyDoNotList)
{
    const struct {
        Display display;
        uint16_t value;
        int result;
    } cases[] = {
        {Display::ega, 0xfffe, 0}, {Display::ega, 0x0f01, 0}, {Display::ega, 0x0f02, -1},
        {Display::ega, 0x0f03, -1}, {Display::ega, 0x0f05, -1}, {Display::ega, 0x0f06, -1},
        {Display::ega, 0x0f07, -1}, {Display::cga, 0xfffe, -1}, {Display::cga, 0xffff, 0},
    };
    for (const auto& c : cases) {
        MatchRig rig(c.display);
        EXPECT_EQ(video_set_mode(c.value), c.result) << std::hex << c.value;
    }
}

TEST(VideoSetMode, ThirtySeventhLabelledEntryIsIndex0x24)
{
    VideoRig rig;
    rig.video.vbe = true;
    std::vector<uint16_t> list;
    for (uint16_t m = 0x100; m < 0x100 + 33; m++) {
        rig.video.vbe_modes[m] = {0x0f, (uint16_t)(90 + (m - 0x100)), 30, true};
        list.push_back(m);
    }
    rig.video.write_vbe_list(list);
    video_probe_adapters(0);
    ASSERT_EQ(video_adapters[VIDEO_ADAPTER_VESA].mode_count, 33);
    // 7 VGA entries (0-6), then the VESA ones from index 7: the 37th
    // labelled entry (index 36) is VBE mode 0x11d.
    EXPECT_EQ(video_set_mode(0x24), 0);
    EXPECT_EQ(rig.video.vbe_current, 0x11d);
}

struct RecalcCase {
    uint16_t value;
    uint8_t bda_rows_minus_1, char_height; // after the set
    uint8_t display_end_low, overflow;     // overflow starts as 0xff
};

TEST(VideoSetMode, RecalcFlagReprogramsTheVerticalDisplayEnd)
{
    const RecalcCase cases[] = {
        // 0x0f01 forces 50 rows; the 8x8 font makes the height 8: 399.
        {0x8f01, 0, 8, 0x8f, 0xbd | 0x02},
        // BIOS mode 0x13 forces nothing: the BIOS's 30 rows of 16: 479.
        {0x8113, 29, 16, 0xdf, 0xbd | 0x02},
        // 60 rows of 16: 959 sets bits 8 and 9.
        {0x8113, 59, 16, 0xbf, 0xbd | 0x02 | 0x40},
        // 25 rows of 8: 199, neither bit.
        {0x8113, 24, 8, 0xc7, 0xbd},
    };
    for (const RecalcCase& c : cases) {
        MatchRig rig;
        rig.video.modes[0x13] = {40, (uint16_t)(c.bda_rows_minus_1 + 1), c.char_height, false};
        rig.video.set_crtc(0x11, 0x8e);
        rig.video.set_crtc(0x07, 0xff);
        ASSERT_EQ(video_set_mode(c.value), 0);
        if (c.value == 0x8f01) {
            EXPECT_EQ(rig.video.bda_rows_minus_1(), 49); // what the fake's font gives
        }
        EXPECT_EQ(rig.video.crtc(0x11), 0x0e) << std::hex << c.value; // unlocked
        EXPECT_EQ(rig.video.crtc(0x12), c.display_end_low) << std::hex << c.value;
        EXPECT_EQ(rig.video.crtc(0x07), c.overflow) << std::hex << c.value;
    }
}

TEST(VideoSetMode, WithoutTheFlagTheDisplayEndIsLeftAlone)
{
    MatchRig rig;
    rig.video.set_crtc(0x12, 0x55);
    ASSERT_EQ(video_set_mode(0x0f01), 0);
    EXPECT_EQ(rig.video.crtc(0x12), 0x55);
}

// ---------------------------------------------------------------------------
// The main sequence.

const char prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";

struct SelectCase {
    const char* what;
    Display display;
    uint16_t vid_mode;
    const char* keys;
    uint16_t vid_mode_after;
    std::string screen; // teletype output
    uint8_t lines;      // screen_info.orig_video_lines afterwards
};

TEST(VideoSelectMode, ValueLeftForTheKernelAndMessages)
{
    const SelectCase cases[] = {
        {"normal", Display::vga, 0xffff, "", 0xffff, "", 25},
        {"extended", Display::vga, 0xfffe, "", 0xfffe, "", 50},
        {"extended on an EGA", Display::ega, 0xfffe, "", 0xfffe, "", 43},
        {"current", Display::vga, 0x0f04, "", 0x0f04, "", 25},
        {"menu index stays as typed", Display::vga, 0x0001, "", 0x0001, "", 50},
        {"recalc bit stays", Display::vga, 0x8f01, "", 0x8f01, "", 50},
        {"extended on a CGA: refused, then <SPACE>", Display::cga, 0xfffe, " ", 0x0f04,
         "Undefined video mode number: fffe\r\n" + std::string(prompt), 25},
        {"refused value reported with bit 15", Display::vga, 0x8123, " ", 0x0f04,
         "Undefined video mode number: 8123\r\n" + std::string(prompt), 25},
        {"ask, <SPACE>", Display::vga, 0xfffd, " ", 0x0f04, prompt, 25},
    };
    for (const SelectCase& c : cases) {
        VideoRig rig;
        rig.video.display = c.display;
        boot_params.hdr.vid_mode = c.vid_mode;
        rig.type_after_prompt(c.keys);
        video_select_mode();
        EXPECT_EQ(boot_params.hdr.vid_mode, c.vid_mode_after) << c.what;
        EXPECT_EQ(rig.bios.screen, c.screen) << c.what;
        EXPECT_EQ(boot_params.screen_info.orig_video_lines, c.lines) << c.what;
    }
}

TEST(VideoSelectMode, AskRunsOutAfterThirtyClockChanges)
{
    VideoRig rig;
    rig.clock_ticks(30);
    boot_params.hdr.vid_mode = VID_MODE_ASK;
    video_select_mode();
    EXPECT_EQ(boot_params.hdr.vid_mode, VID_MODE_CURRENT);
    EXPECT_EQ(rig.bios.rtc_reads, 31u);
    EXPECT_EQ(restore_needed, 0);
}

TEST(VideoSelectMode, CurrentModeRecordsTwiceAndRestoresNothing)
{
    VideoRig rig;
    rig.video.set_cell(0, 0x1741);
    rig.video.cursor_row = 3;
    boot_params.hdr.vid_mode = VID_MODE_CURRENT;
    video_select_mode();
    EXPECT_EQ(rig.bios.count(BIOS_VIDEO, VIDEO_GET_MODE << 8), 2u);
    EXPECT_EQ(rig.bios.count(BIOS_VIDEO, VIDEO_SET_CURSOR << 8), 0u);
    EXPECT_EQ(rig.video.cell(0), 0x1741);
    EXPECT_EQ(boot_params.hdr.vid_mode, VID_MODE_CURRENT);
}

TEST(VideoSelectMode, NormalModePutsTheScreenBack)
{
    VideoRig rig;
    rig.video.set_cell(0, 0x1741);
    rig.video.set_cell(80 * 24 + 79, 0x1742);
    rig.video.cursor_row = 24;
    rig.video.cursor_col = 5;
    boot_params.hdr.vid_mode = VID_MODE_NORMAL;
    video_select_mode();
    EXPECT_EQ(rig.video.cell(0), 0x1741);
    EXPECT_EQ(rig.video.cell(80 * 24 + 79), 0x1742);
    EXPECT_EQ(boot_params.screen_info.orig_y, 24);
    EXPECT_EQ(boot_params.screen_info.orig_x, 5);
}

TEST(VideoSelectMode, ScanThenKeepStillPutsTheScreenBack)
{
    VideoRig rig;
    rig.video.modes[0x14] = {132, 25, 16, true};
    rig.video.set_cell(3, 0x1741);
    boot_params.hdr.vid_mode = 0xfffd;
    rig.type_after_prompt("\rscan\r\r");
    video_select_mode();
    EXPECT_EQ(boot_params.hdr.vid_mode, VID_MODE_CURRENT);
    EXPECT_EQ(video_adapters[VIDEO_ADAPTER_BIOS].mode_count, 1);
    EXPECT_EQ(restore_needed, 1);
    EXPECT_EQ(rig.video.mode, 3);
    EXPECT_EQ(rig.video.cell(3), 0x1741); // cleared by the probe, put back
}

TEST(VideoSelectMode, NoHeapOffersTheFixedListsOnly)
{
    VideoRig rig(0x5120);
    rig.video.vbe = true;
    rig.video.vbe_modes[0x108] = {0x0f, 132, 60, true};
    rig.video.write_vbe_list({0x108});
    rig.video.set_cell(0, 0x1741);
    boot_params.hdr.vid_mode = VID_MODE_NORMAL;
    video_select_mode();
    EXPECT_EQ(saved_screen.data, nullptr);
    EXPECT_EQ(video_adapters[VIDEO_ADAPTER_VESA].mode_count, 0);
    EXPECT_EQ(rig.video.cell(0), 0x0720); // cleared by the mode set, not restored
    EXPECT_EQ(rig.bios.count(BIOS_VIDEO, VIDEO_SET_CURSOR << 8), 0u);
}

TEST(VideoSelectMode, HeapStartsAgainAtTheProgramEnd)
{
    VideoRig rig;
    heap_ptr = 0x7000;
    boot_params.hdr.vid_mode = VID_MODE_CURRENT;
    video_select_mode();
    EXPECT_EQ(saved_screen.data, setup_pointer(0x5120));
    EXPECT_EQ(heap_ptr, 0x5120u + 80 * 25 * 2);
}

} // namespace
