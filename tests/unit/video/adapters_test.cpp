// The adapter records: probes, set operations, the BIOS mode switch and the
// recorders of screen_info, against the scripted video BIOS.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support.h"

using host::Display;
using test::VideoRig;

namespace {

using Entries = std::vector<std::vector<uint16_t>>; // {id, cols, rows}

// The count is an argument because vga_adapter_probe returns it and leaves mode_count alone. The
// adapter comes by reference, so its list is read after a probe called in the same argument list
// has filled it.
Entries entries_of(const video_adapter& a, int count)
{
    Entries out;
    for (int i = 0; i < count; i++)
        out.push_back({a.modes[i].id, a.modes[i].cols, a.modes[i].rows});
    return out;
}

// CRTC writes (index, value) as the port log shows them.
std::vector<std::pair<int, int>> crtc_writes(const host::FakeBios& bios, uint16_t port = 0x3d4)
{
    // A pair counts when a write to the index port is followed at once by one to the data port:
    // "out 03d4 11" then "out 03d5 0c" gives {0x11, 0x0c}. The value starts at character 9, after
    // "out ", four hex digits and a blank. Testing i + 1 against the size also keeps an empty log
    // out of the loop.
    std::vector<std::pair<int, int>> out;
    std::string index_event = "out " + host::hex4(port) + " ";
    std::string data_event = "out " + host::hex4(port + 1) + " ";
    for (size_t i = 0; i + 1 < bios.events.size(); i++) {
        if (bios.events[i].rfind(index_event, 0) == 0 && bios.events[i + 1].rfind(data_event, 0) == 0)
            out.push_back({std::stoi(bios.events[i].substr(9), nullptr, 16),
                           std::stoi(bios.events[i + 1].substr(9), nullptr, 16)});
    }
    return out;
}

// ---------------------------------------------------------------------------
// VGA record.

struct ProbeCase {
    Display display;
    const char* name;
    int count;
    int adapter_class;
    int is_vga;
    uint16_t ega_bx;
};

TEST(VgaAdapter, ProbeNamesTheAdapterAndPicksItsList)
{
    const ProbeCase cases[] = {
        {Display::cga, "CGA/MDA/HGC", 1, 0, 0, 0x0010}, // BX as it went in
        {Display::ega, "EGA", 2, 1, 0, 0x0003},
        {Display::vga, "VGA", 7, 2, 1, 0x0003},
    };
    for (const ProbeCase& c : cases) {
        VideoRig rig;
        rig.video.display = c.display;
        EXPECT_EQ(vga_adapter_probe(), c.count) << c.name;
        EXPECT_STREQ(video_adapters[VIDEO_ADAPTER_VGA].name, c.name);
        EXPECT_EQ(adapter_class, c.adapter_class) << c.name;
        EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, c.is_vga) << c.name;
        EXPECT_EQ(boot_params.screen_info.orig_video_ega_bx, c.ega_bx) << c.name;
    }
}

TEST(VgaAdapter, ListsOfEachClass)
{
    // One rig probes twice, so the second probe must replace the EGA list and not add to it. The
    // VGA ids have a gap at 0xf04.
    VideoRig rig;
    rig.video.display = Display::ega;
    EXPECT_EQ(entries_of(video_adapters[0], vga_adapter_probe()), (Entries{{0xf00, 80, 25}, {0xf01, 80, 43}}));
    rig.video.display = Display::vga;
    EXPECT_EQ(entries_of(video_adapters[0], vga_adapter_probe()),
              (Entries{{0xf00, 80, 25}, {0xf01, 80, 50}, {0xf02, 80, 43}, {0xf03, 80, 28},
                       {0xf05, 80, 30}, {0xf06, 80, 34}, {0xf07, 80, 60}}));
}

// A call is written as AX in hex, followed after a slash by a second register where one matters:
// BX in 1201/0030, but CX with the cursor shape in 0100/0607.
struct SetCase {
    uint16_t id;
    std::vector<std::string> calls; // INT 10h after the base mode
    std::vector<std::pair<int, int>> crtc;
};

// The order matters on VGA hardware: bit 7 of CRTC register 0x11 write-protects registers 0 to 7,
// so 0x11 is written first with that bit clear, and 0x06 and 0x07 can change after it.
const std::vector<std::pair<int, int>> lines480 = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                                   {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
const std::vector<std::string> font8 = {"1112", "1200/0020", "1201/0034", "0100/0607"};
const std::vector<std::string> font14 = {"1111", "1201/0034", "0100/0b0c"};

template <typename T> std::vector<T> cat(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(VgaAdapter, SetProgramsEachModeOnTopOfTheBaseMode)
{
    // Rows follow from scan lines and font height: 400 / 8 = 50, 400 / 14 = 28, 350 / 8 = 43. The
    // 350-line choice takes effect with the next mode set, hence the second 0003. The 480-line
    // modes finish with the last visible line in registers 0x07 and 0x12: 34 * 14 = 476 lines end
    // at 475 = 0x1db, low byte 0xdb, while 30 * 16 and 60 * 8 end at 479 = 0x1df.
    const SetCase cases[] = {
        {0x0f00, {}, {}},
        {0x0f01, font8, {}},
        {0x0f02, cat({"1201/0030", "0003"}, font8), {}},
        {0x0f03, font14, {}},
        {0x0f05, {}, cat(lines480, {{0x07, 0x3e}, {0x12, 0xdf}})},
        {0x0f06, font14, cat(lines480, {{0x07, 0x3e}, {0x12, 0xdb}})},
        {0x0f07, font8, cat(lines480, {{0x07, 0x3e}, {0x12, 0xdf}})},
        {0x0f04, {}, {}}, // an id of no list entry: the base mode alone
    };
    for (const SetCase& c : cases) {
        VideoRig rig;
        vga_adapter_probe();
        rig.bios.calls.clear();
        rig.bios.events.clear();
        // No mode in the VGA list has 77 rows, so finding 77 in forced_rows proves that the size
        // comes from the entry and not from the id. Even the unlisted id 0x0f04 succeeds and
        // stores it.
        video_mode_entry e{c.id, 80, 77, 0};
        EXPECT_EQ(vga_mode_set(&e), 0);
        EXPECT_EQ(rig.video.video_calls(), cat({"0f00", "0003"}, c.calls)) << std::hex << c.id;
        EXPECT_EQ(crtc_writes(rig.bios), c.crtc) << std::hex << c.id;
        bool scanlines480 = !c.crtc.empty();
        EXPECT_EQ(rig.video.misc_writes, scanlines480 ? std::vector<uint8_t>{0xe7} : std::vector<uint8_t>{})
            << std::hex << c.id; // (0x67 & 0x0d) | 0xe2
        EXPECT_EQ(forced_cols, 80);
        EXPECT_EQ(forced_rows, 77);
        EXPECT_EQ(restore_needed, 1);
    }
}

TEST(VgaAdapter, MonochromeKeepsMode7ButThe43LineModeSetsMode3)
{
    VideoRig rig;
    rig.video.misc_output = 0x66; // CRTC at 0x3b4
    bios_regs r;
    // Puts the scripted BIOS in mode 7, which vga_mode_set then reads with 0f00 and sets again as
    // its base mode. Clearing the calls keeps this preparation out of the comparison.
    video_bios(&r, 0x0007);
    rig.bios.calls.clear();
    video_mode_entry e{0x0f00, 80, 25, 0};
    vga_mode_set(&e);
    EXPECT_EQ(rig.video.video_calls(), (std::vector<std::string>{"0f00", "0007"}));

    rig.bios.calls.clear();
    // The 350-line step sets mode 3 whatever the base mode was, so 0003 follows 0007 here.
    e.id = 0x0f02;
    vga_mode_set(&e);
    EXPECT_EQ(rig.video.video_calls(), cat({"0f00", "0007", "1201/0030", "0003"}, font8));
    EXPECT_EQ(vga_crtc_port(), 0x3b4);
}

TEST(VgaAdapter, CrtcPortFollowsTheMiscellaneousOutputRegister)
{
    VideoRig rig;
    // The two values differ in bit 0 alone, which selects 0x3d4 when set and 0x3b4 when clear.
    rig.video.misc_output = 0x67;
    EXPECT_EQ(vga_crtc_port(), 0x3d4);
    rig.video.misc_output = 0x66;
    EXPECT_EQ(vga_crtc_port(), 0x3b4);
}

// ---------------------------------------------------------------------------
// Recorders.

struct CursorCase {
    uint8_t start, end;
    uint8_t flags_before, flags_after;
};

TEST(Recorders, CursorHiddenByDisableBitOrInvertedLines)
{
    // Start and end are compared by their low 5 bits: 0xc6 and 0x27 become 6 and 7, a visible
    // cursor. Bit 5 disables the cursor in the start value alone, so the one in 0x27 has no
    // effect. A flag set earlier survives a visible cursor.
    const CursorCase cases[] = {
        {0x06, 0x07, 0, 0}, // visible
        {0x07, 0x07, 0, 0}, // one line: visible
        {0x26, 0x07, 0, 1}, // bit 5: disabled
        {0x08, 0x07, 0, 1}, // start below end
        {0xc6, 0x27, 0, 0}, // bits above the low 5 compare as nothing
        {0x06, 0x07, 1, 1}, // never cleared here
    };
    for (const CursorCase& c : cases) {
        VideoRig rig;
        rig.video.cursor_start = c.start;
        rig.video.cursor_end = c.end;
        rig.video.cursor_row = 12;
        rig.video.cursor_col = 34;
        boot_params.screen_info.flags = c.flags_before;
        video_save_cursor();
        EXPECT_EQ(boot_params.screen_info.flags, c.flags_after) << std::hex << +c.start << " " << +c.end;
        EXPECT_EQ(boot_params.screen_info.orig_x, 34);
        EXPECT_EQ(boot_params.screen_info.orig_y, 12);
    }
}

struct ModeParamsCase {
    const char* what;
    bool probed;
    uint16_t bda_cols;
    uint8_t bda_rows_minus_1;
    int forced_cols, forced_rows;
    uint8_t cols, lines;
};

TEST(Recorders, ModeParamsTakeRowsFromTheBiosOnceTheAdapterIsKnown)
{
    // A forced count of 0 means not forced, and columns and rows are decided separately. The BIOS
    // data area holds the rows less one, so 49 gives 50. The recorded fields are bytes: 300
    // columns become 300 - 256 = 44, and 255 + 1 = 256 rows become 0.
    const ModeParamsCase cases[] = {
        {"before the probe: 25 rows whatever the BIOS says", false, 80, 49, 0, 0, 80, 25},
        {"VGA: the BIOS data area", true, 80, 49, 0, 0, 80, 50},
        {"forced counts win", true, 80, 49, 132, 43, 132, 43},
        {"forced columns alone", true, 90, 29, 100, 0, 100, 30},
        {"more than 255: the low 8 bits", true, 300, 255, 0, 0, 44, 0},
    };
    for (const ModeParamsCase& c : cases) {
        VideoRig rig;
        if (c.probed)
            vga_adapter_probe();
        rig.video.set_bda(c.bda_cols, c.bda_rows_minus_1, 16);
        forced_cols = c.forced_cols;
        forced_rows = c.forced_rows;
        video_save_mode_params();
        EXPECT_EQ(boot_params.screen_info.orig_video_cols, c.cols) << c.what;
        EXPECT_EQ(boot_params.screen_info.orig_video_lines, c.lines) << c.what;
        EXPECT_EQ(boot_params.screen_info.orig_video_points, 16) << c.what;
    }
}

TEST(Recorders, ModeParamsRecordModePageAndTextSegment)
{
    VideoRig rig;
    rig.video.page = 2;
    rig.video.readback_bit7 = true; // only bits 0-6 are the mode
    video_save_mode_params();
    EXPECT_EQ(boot_params.screen_info.orig_video_mode, 3);
    EXPECT_EQ(boot_params.screen_info.orig_video_page, 2);
    EXPECT_EQ(text_segment, 0xb800);

    // Mode 7 is the monochrome text mode, with its text memory at segment 0xb000 instead of 0xb800
    // and a font 14 lines high. Saving again has to replace the values of mode 3.
    bios_regs r;
    video_bios(&r, 0x0007);
    video_save_mode_params();
    EXPECT_EQ(boot_params.screen_info.orig_video_mode, 7);
    EXPECT_EQ(boot_params.screen_info.orig_video_points, 14);
    EXPECT_EQ(text_segment, 0xb000);
}

// ---------------------------------------------------------------------------
// VESA record.

struct VesaProbeCase {
    const char* what;
    bool vbe;
    const char* signature;
    uint16_t version;
    int count;
};

TEST(VesaAdapter, ProbeNeedsVbe12WithItsSignature)
{
    // The major version is in the high byte, so 0x0102 is 1.2, the lowest version accepted here.
    // Each rig offers the same usable mode 0x108, so a count of 0 can come from the BIOS check
    // alone, and then no mode is asked about either.
    const VesaProbeCase cases[] = {
        {"no VESA BIOS", false, "VESA", 0x0200, 0},
        {"wrong signature", true, "VESB", 0x0200, 0},
        {"VBE 1.1", true, "VESA", 0x0101, 0},
        {"VBE 1.2", true, "VESA", 0x0102, 1},
        {"VBE 3.0", true, "VESA", 0x0300, 1},
    };
    for (const VesaProbeCase& c : cases) {
        VideoRig rig;
        rig.video.vbe = c.vbe;
        rig.video.vbe_signature = c.signature;
        rig.video.vbe_version = c.version;
        rig.video.vbe_modes[0x108] = {0x0f, 80, 60, true};
        rig.video.write_vbe_list({0x108});
        EXPECT_EQ(vesa_adapter_probe(), c.count) << c.what;
        EXPECT_EQ(rig.bios.count(BIOS_VIDEO, VBE_MODE_INFO), (size_t)c.count) << c.what;
    }
}

TEST(VesaAdapter, ProbeListsSupportedTextModesWithBiosOutputOnly)
{
    VideoRig rig;
    rig.video.vbe = true;
    // A mode is kept if its attributes & 0x15 give 0x05: supported (bit 0) and BIOS output (bit 2)
    // set, graphics (bit 4) clear. 0x0f and 0x07 pass, while 0x1b gives 0x11, 0x0b gives 0x01 and
    // 0x0e gives 0x04. The entry's id is the VBE number plus 0x200, so 0x108 becomes 0x308.
    rig.video.vbe_modes[0x108] = {0x0f, 132, 60, true};  // text, BIOS output
    rig.video.vbe_modes[0x101] = {0x1b, 640, 480, true}; // graphics
    rig.video.vbe_modes[0x10a] = {0x0b, 132, 25, true};  // no BIOS output
    rig.video.vbe_modes[0x109] = {0x0e, 132, 43, true};  // not supported by the hardware
    rig.video.vbe_modes[0x10b] = {0x07, 80, 30, true};   // text, BIOS output
    rig.video.write_vbe_list({0x108, 0x0200, 0x8108, 0x101, 0x10a, 0x109, 0x10b});

    int n = vesa_adapter_probe();
    EXPECT_EQ(entries_of(video_adapters[VIDEO_ADAPTER_VESA], n), (Entries{{0x308, 132, 60}, {0x30b, 80, 30}}));
    // Numbers with a bit of 0xfe00 set are never asked about.
    std::vector<uint16_t> asked;
    for (const auto& c : rig.bios.calls)
        if (c.in.ax == VBE_MODE_INFO)
            asked.push_back(c.in.cx);
    EXPECT_EQ(asked, (std::vector<uint16_t>{0x108, 0x101, 0x10a, 0x109, 0x10b}));
    // The list is built in the heap, from its (aligned) start.
    EXPECT_EQ(video_adapters[VIDEO_ADAPTER_VESA].modes, setup_pointer(0x5120));
    // Two entries of 8 bytes each; the modes that were asked about and rejected take no heap.
    EXPECT_EQ(heap_ptr, 0x5120u + 16);
}

TEST(VesaAdapter, ProbeEndsWhenTheHeapIsFull)
{
    const struct {
        uint32_t free;
        int count;
    } cases[] = {{0, 0}, {7, 0}, {8, 1}, {23, 2}, {24, 3}, {100, 3}};
    for (const auto& c : cases) {
        // The heap ends c.free bytes after its start at 0x5120. An entry needs 8 bytes, so 23
        // bytes hold two of the three modes and 24 hold them all.
        VideoRig rig(0x5120 + c.free);
        rig.video.vbe = true;
        for (uint16_t m : {0x108, 0x109, 0x10a})
            rig.video.vbe_modes[m] = {0x0f, 80, 25, true};
        rig.video.write_vbe_list({0x108, 0x109, 0x10a});
        EXPECT_EQ(vesa_adapter_probe(), c.count) << c.free;
        EXPECT_LE(heap_ptr, heap_end);
    }
}

TEST(VesaAdapter, AnUnterminatedListEndsAtTheEndOfItsSegment)
{
    // No 0xffff before the segment's end; reading on would wrap to offset
    // 0 of the segment (where a text mode's number sits) or fault.
    for (uint16_t start : {0xfff0, 0xfff1, 0xffff}) {
        VideoRig rig;
        rig.video.vbe = true;
        rig.video.vbe_modes[0x108] = {0x0f, 80, 25, true};
        // Text modes go to offset 0 first, where a wrapped read would find them and raise the
        // count. The list offset then moves to the tail.
        rig.video.vbe_list_off = 0;
        rig.video.write_vbe_list({0x108, 0x108, 0x108, 0x108}, false);
        rig.video.vbe_list_off = start;
        // The words fill the segment to its end: 8 from 0xfff0, 7 from 0xfff1 with one odd byte
        // left over, and none from 0xffff, where a single byte cannot hold a word.
        std::vector<uint16_t> tail((0x10000 - start) / 2, 0x0200); // numbers that are skipped
        rig.video.write_vbe_list(tail, false);
        EXPECT_EQ(vesa_adapter_probe(), 0) << std::hex << start;
        EXPECT_EQ(rig.bios.count(BIOS_VIDEO, VBE_MODE_INFO), 0u) << std::hex << start;
    }
}

TEST(VesaAdapter, AListEndingRightAtTheSegmentEndIsReadWhole)
{
    VideoRig rig;
    rig.video.vbe = true;
    rig.video.vbe_modes[0x108] = {0x0f, 80, 25, true};
    // The two words lie at 0xfffc and 0xfffe with no terminator behind them. The end check must
    // not stop one word early, or the text mode would be lost.
    rig.video.vbe_list_off = 0xfffc;
    rig.video.write_vbe_list({0x0200, 0x108}, false); // last word at 0xfffe
    EXPECT_EQ(vesa_adapter_probe(), 1);
}

struct VesaSetCase {
    const char* what;
    bool described;
    uint16_t attributes;
    bool settable;
    int result;
};

TEST(VesaAdapter, SetChecksTheModeThenSetsIt)
{
    const VesaSetCase cases[] = {
        {"set", true, 0x0f, true, 0},
        {"4F01h fails", false, 0x0f, true, -1},
        {"a graphics mode", true, 0x1f, true, -1},
        {"no BIOS output", true, 0x0b, true, -1},
        {"4F02h fails", true, 0x0f, false, -1},
    };
    for (const VesaSetCase& c : cases) {
        VideoRig rig;
        rig.video.vbe = true;
        if (c.described)
            rig.video.vbe_modes[0x10c] = {c.attributes, 132, 50, c.settable};
        // Start values that differ from the entry's size, so a failed attempt that touches them is
        // noticed. A failure at any step, even in the 4F02h call itself, has to leave them and
        // restore_needed alone.
        forced_cols = 1;
        forced_rows = 2;
        video_mode_entry e{0x30c, 132, 50, 0};
        EXPECT_EQ(vesa_mode_set(&e), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(rig.video.vbe_current, 0x10c); // no flag bits added
            EXPECT_EQ(forced_cols, 132);
            EXPECT_EQ(forced_rows, 50);
            EXPECT_EQ(restore_needed, 1);
        } else {
            EXPECT_EQ(forced_cols, 1) << c.what;
            EXPECT_EQ(forced_rows, 2) << c.what;
            EXPECT_EQ(restore_needed, 0) << c.what;
        }
        // The set call is expected just for a mode that is described and passes the same attribute
        // test as in the probe. The "4F02h fails" row is therefore asked for too.
        bool asked_to_set = rig.bios.count(BIOS_VIDEO, VBE_SET_MODE) > 0;
        EXPECT_EQ(asked_to_set, c.described && (c.attributes & 0x15) == 0x05) << c.what;
    }
}

TEST(VesaAdapter, SetOfAnUnlistedIdLeavesTheSizeToTheBios)
{
    VideoRig rig;
    rig.video.vbe = true;
    rig.video.vbe_modes[0x10c] = {0x0f, 132, 50, true};
    // A size of zero is copied like any other, and video_save_mode_params takes a forced 0 as not
    // forced and reads the BIOS data area.
    video_mode_entry e{0x30c, 0, 0, 0};
    EXPECT_EQ(vesa_mode_set(&e), 0);
    EXPECT_EQ(forced_cols, 0);
    EXPECT_EQ(forced_rows, 0);
}

// ---------------------------------------------------------------------------
// BIOS record.

TEST(BiosAdapter, ModeSwitchReadsTheModeBack)
{
    VideoRig rig;
    rig.video.modes[0x54] = {132, 43, 8, true};
    boot_params.screen_info.orig_video_mode = 3;
    // The BIOS mode call returns no status, so success is judged by reading the mode back: 0054
    // sets it and 0f00 reads it.
    EXPECT_EQ(bios_mode_switch(0x54), 0);
    EXPECT_EQ(restore_needed, 1);
    EXPECT_EQ(rig.video.mode, 0x54);
    EXPECT_EQ(rig.video.video_calls(), (std::vector<std::string>{"0054", "0f00"}));
}

TEST(BiosAdapter, ModeSwitchCountsBit7OfTheReadBackAsNothing)
{
    VideoRig rig;
    rig.video.modes[0x54] = {132, 43, 8, true};
    rig.video.readback_bit7 = true;
    EXPECT_EQ(bios_mode_switch(0x54), 0);
}

TEST(BiosAdapter, FailedModeSwitchGoesBackToTheEntryModeUnlessStillInIt)
{
    VideoRig rig;
    boot_params.screen_info.orig_video_mode = 3;
    // Still in mode 3: nothing to go back to.
    EXPECT_EQ(bios_mode_switch(0x55), -1);
    // Mode 0x55 was never given to the scripted BIOS, so the read-back still says 3. That is the
    // entry mode, and no third call follows. restore_needed is set all the same, since a switch
    // was tried.
    EXPECT_EQ(rig.video.video_calls(), (std::vector<std::string>{"0055", "0f00"}));
    EXPECT_EQ(restore_needed, 1);

    // In another mode (0x13) than at entry: back to mode 3.
    bios_regs r;
    video_bios(&r, 0x0013);
    rig.bios.calls.clear();
    EXPECT_EQ(bios_mode_switch(0x55), -1);
    EXPECT_EQ(rig.video.video_calls(), (std::vector<std::string>{"0055", "0f00", "0003"}));
    EXPECT_EQ(rig.video.mode, 3);
}

TEST(BiosAdapter, SetUsesTheLowByteOfTheId)
{
    VideoRig rig;
    rig.video.modes[0x13] = {40, 25, 8, false};
    forced_rows = 9;
    // 0x113 & 0xff = 0x13. Unlike the probe, the set also accepts a graphics mode, and it forces
    // no row count.
    video_mode_entry e{0x113, 0, 0, 0};
    EXPECT_EQ(bios_mode_set(&e), 0);
    EXPECT_EQ(rig.video.mode, 0x13);
    EXPECT_EQ(forced_rows, 9); // left as it was
}

TEST(BiosAdapter, ProbeOnCgaSwitchesNothing)
{
    VideoRig rig;
    rig.video.display = Display::cga;
    // The VGA probe runs first because it records the adapter class, here the CGA one.
    vga_adapter_probe();
    rig.bios.calls.clear();
    EXPECT_EQ(bios_adapter_probe(), 0);
    EXPECT_TRUE(rig.bios.calls.empty());
    EXPECT_EQ(restore_needed, 0);
}

TEST(BiosAdapter, ProbeListsTextModesAndEndsInTheEntryMode)
{
    VideoRig rig;
    rig.video.modes[0x13] = {40, 25, 8, false};  // never probed (below 0x14)
    rig.video.modes[0x14] = {132, 25, 16, true};
    rig.video.modes[0x20] = {80, 30, 16, false}; // graphics
    rig.video.modes[0x30] = {90, 60, 8, true};   // already in a list
    rig.video.modes[0x7f] = {100, 37, 8, true};
    vga_adapter_probe();
    // The list is static because the global adapter table still points to it after the test
    // returns. mode_count must be set along with it, since uncounted entries are not searched.
    static const video_mode_entry other[] = {{0x130, 90, 60, 0}};
    video_adapters[VIDEO_ADAPTER_VESA].modes = other;
    video_adapters[VIDEO_ADAPTER_VESA].mode_count = 1;
    boot_params.screen_info.orig_video_mode = 3;
    rig.bios.calls.clear();

    // The search starts at 0x14 and gives a mode it finds the id 0x100 + mode, so 0x7f becomes
    // 0x17f. Mode 0x30 is passed over without a switch because id 0x130 is already listed. The
    // last switch returns to orig_video_mode, which therefore has to be set before the probe.
    int n = bios_adapter_probe();
    EXPECT_EQ(entries_of(video_adapters[VIDEO_ADAPTER_BIOS], n), (Entries{{0x114, 132, 25}, {0x17f, 100, 37}}));
    std::vector<int> switched;
    for (const auto& c : rig.bios.calls)
        if (c.in.ah == VIDEO_SET_MODE)
            switched.push_back(c.in.al);
    EXPECT_EQ(switched.front(), 0x14);
    EXPECT_EQ(switched.back(), 3); // the mode found at entry
    EXPECT_EQ(std::count(switched.begin(), switched.end(), 0x30), 0);
    EXPECT_EQ(std::count(switched.begin(), switched.end(), 0x13), 0);
    EXPECT_EQ(rig.video.mode, 3);
    EXPECT_EQ(restore_needed, 1);
}

TEST(BiosAdapter, ProbeStopsWhenTheHeapIsFullAndStillGoesBack)
{
    // 12 free bytes hold one 8-byte entry, and the 4 left over are too few for a second. Running
    // out of room ends the search but must not skip the return to mode 3.
    VideoRig rig(0x5120 + 12);
    for (uint8_t m : {0x14, 0x15, 0x16})
        rig.video.modes[m] = {132, 25, 16, true};
    vga_adapter_probe();
    boot_params.screen_info.orig_video_mode = 3;
    EXPECT_EQ(bios_adapter_probe(), 1);
    EXPECT_EQ(rig.video.mode, 3);
}

TEST(BiosAdapter, ModeListedLooksAtProbedEntriesOnly)
{
    VideoRig rig;
    vga_adapter_probe();
    // The list is already filled, but the lookup goes by mode_count, which the probe leaves for
    // its caller to store. With 7 counted, the last id 0x0f07 is found and the gap at 0x0f04 is
    // not.
    EXPECT_EQ(video_mode_listed(0x0f00), 0); // VGA record not counted yet
    video_adapters[VIDEO_ADAPTER_VGA].mode_count = 7;
    EXPECT_EQ(video_mode_listed(0x0f00), 1);
    EXPECT_EQ(video_mode_listed(0x0f07), 1);
    EXPECT_EQ(video_mode_listed(0x0f04), 0);
}

} // namespace
