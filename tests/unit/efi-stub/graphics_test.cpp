// The display description: which GOP handle is described, the pixel layouts,
// the UGA fallback, and a frame buffer that 32 bits cannot hold.
#include <cstring>
#include <functional>

#include "support.h"

namespace {

// Each case leaves its answer in bp.screen_info. The record starts as 0xee bytes, so a field that
// efi_setup_graphics never writes shows up as 0xee and cannot pass for a zero. Tests with several
// cases build a new FakeFirmware per case and call fill(f), after which efi_setup_graphics works
// on that one.
class Graphics : public EfiTest {
protected:
    Graphics()
    {
        fill();
        std::memset(&bp, 0xee, sizeof bp); // the record is cleared first
    }
    boot_params bp;
    const screen_info& si() const { return bp.screen_info; }
    // Compares the whole record byte by byte with a static zero object. After the 0xee fill this
    // holds only if the record was cleared and nothing but zeros was written afterwards.
    bool screen_all_zero() const
    {
        static const screen_info zero{};
        return std::memcmp(&bp.screen_info, &zero, sizeof zero) == 0;
    }
};

TEST_F(Graphics, TheGopHandleDescribedIsTheFirstConsoleOneElseTheFirstThatAnswers)
{
    struct Gop {
        bool console;
        bool query_fails;
    };
    struct Case {
        const char* what;
        std::vector<Gop> gops;
        int described; // index, -1 for none
    } cases[] = {
        {"only the second is a console handle", {{false, false}, {true, false}}, 1},
        {"neither is a console handle", {{false, false}, {false, false}}, 0},
        {"the first does not answer QueryMode", {{false, true}, {false, false}}, 1},
        {"the last does not answer", {{false, false}, {false, false}, {false, true}}, 0},
        {"the first console handle ends the walk", {{true, false}, {true, false}}, 0},
        {"a console handle that does not answer is passed over", {{false, false}, {true, true}, {false, false}}, 0},
        {"none answers", {{true, true}, {false, true}}, -1},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        // Each handle gets a width and base of its own, so two fields tell which one was
        // described: index 1 has width 641 and base 0x81000000.
        for (size_t i = 0; i < c.gops.size(); i++) {
            auto& gop = f.add_gop(640 + (uint32_t)i, 480, PixelBlueGreenRedReserved8BitPerColor, 640 + (uint32_t)i,
                                  0x80000000 + i * 0x1000000, c.gops[i].console);
            if (c.gops[i].query_fails)
                gop.query_status = EFI_DEVICE_ERROR;
        }
        // bp is shared by the cases. Without this fill the answer of the case before could satisfy
        // the checks of this one.
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        // No GOP answers and no UGA adapter was added, so the record stays clear. The count of 1
        // is the UGA size query alone: it finds no handle, so no second call follows to fetch the
        // handles.
        if (c.described < 0) {
            EXPECT_TRUE(screen_all_zero()) << c.what;
            EXPECT_EQ(f.count("LocateHandle UGA"), 1u) << c.what << ": then the UGA step runs";
        } else {
            EXPECT_EQ(si().lfb_width, 640 + c.described) << c.what;
            EXPECT_EQ(si().lfb_base, 0x80000000u + c.described * 0x1000000u) << c.what;
            EXPECT_EQ(f.count("LocateHandle UGA"), 0u) << c.what << ": no UGA step after a GOP";
        }
        // Holds for each case, also when no handle answers.
        EXPECT_TRUE(f.pools.empty()) << c.what << ": the handle buffer goes back";
    }
}

// Calls gop_fill_pixel_layout directly, without firmware, so only the translation of format and
// masks into the record's fields is under test.
TEST_F(Graphics, PixelLayouts)
{
    struct Case {
        const char* what;
        uint32_t format;
        // Read for PixelBitMask only. The format 9 case passes nonzero masks to show that they are
        // ignored there.
        efi_pixel_bitmask masks;
        // With masks the depth is the sum of the four sizes, not the highest bit used: 0x0f0f,
        // 0xf000 and 0x00f0 count 4 bits each, which gives 12, and a line of 1024 * 12 / 8 = 1536
        // bytes.
        uint16_t depth, linelength;
        // A position is the lowest set bit of the mask, a size the length of the run from there:
        // 0xf800 gives 5 at 11. An empty mask gives 0 and 0.
        uint8_t layout[8]; // red size/pos, green, blue, reserved
    } cases[] = {
        {"red in the lowest byte", PixelRedGreenBlueReserved8BitPerColor, {}, 32, 1024 * 4, {8, 0, 8, 8, 8, 16, 8, 24}},
        {"blue in the lowest byte", PixelBlueGreenRedReserved8BitPerColor, {}, 32, 1024 * 4, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"5-6-5 masks", PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 16, 1024 * 2, {5, 11, 6, 5, 5, 0, 0, 0}},
        {"a mask with a hole counts its lowest run", PixelBitMask, {0x0f0f, 0xf000, 0x00f0, 0}, 12, 1024 * 12 / 8,
         {4, 0, 4, 12, 4, 4, 0, 0}},
        {"32-bit masks", PixelBitMask, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 32, 1024 * 4,
         {8, 16, 8, 8, 8, 0, 8, 24}},
        {"blit only", PixelBltOnly, {}, 4, 1024 / 2, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"an unknown format as blit only", 9, {0xff, 0xff00, 0xff0000, 0}, 4, 1024 / 2, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        screen_info s{};
        // The layout fields must all be written, zeros included. One that the function skipped
        // would still read 0x55.
        std::memset(&s, 0x55, sizeof s);
        // The blit-only line is computed from this field, 1024 * 4 / 8 = 512 bytes, so it has to
        // be set before the call. The other formats use the second argument.
        s.lfb_width = 1024;
        gop_fill_pixel_layout(&s, 1024, c.masks.red_mask, c.masks.green_mask, c.masks.blue_mask,
                              c.masks.reserved_mask, c.format);
        EXPECT_EQ(s.lfb_depth, c.depth) << c.what;
        EXPECT_EQ(s.lfb_linelength, c.linelength) << c.what;
        const uint8_t got[8] = {s.red_size, s.red_pos, s.green_size, s.green_pos,
                                s.blue_size, s.blue_pos, s.rsvd_size, s.rsvd_pos};
        // Vectors compare by content, where two plain arrays would compare as pointers.
        EXPECT_EQ(std::vector<uint8_t>(got, got + 8), std::vector<uint8_t>(c.layout, c.layout + 8)) << c.what;
    }
    screen_info s{};
    // 0x20000 * 4 is 0x80000, whose low 16 bits are 0. This function does no range check of its
    // own; efi_setup_graphics turns such modes away, as the test of lines that must fit the record
    // shows.
    gop_fill_pixel_layout(&s, 0x20000, 0, 0, 0, 0, PixelRedGreenBlueReserved8BitPerColor);
    EXPECT_EQ(s.lfb_linelength, 0u) << "S x 4 in 32 bits, kept in 16";
}

TEST_F(Graphics, AGopModeIsDescribedAsAnEfiFrameBuffer)
{
    // Blit only gives a depth of 4, so a line is 1024 * 4 / 8 = 512 bytes and the size 768 * 512 =
    // 393216.
    fw.add_gop(1024, 768, PixelBltOnly, 1024, 0xc0000000, true);
    efi_setup_graphics(&bp);
    EXPECT_EQ(si().orig_video_isVGA, VIDEO_TYPE_EFI);
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(si().lfb_height, 768);
    EXPECT_EQ(si().lfb_depth, 4);
    EXPECT_EQ(si().lfb_linelength, 512);
    EXPECT_EQ(si().lfb_size, 768u * 512u);
    EXPECT_EQ(si().lfb_base, 0xc0000000u);
    EXPECT_EQ(si().pages, 1);
    EXPECT_EQ(si().capabilities, 1u);
    // These fields held 0xee before the call, so a zero here comes from the clearing of the
    // record.
    EXPECT_EQ(si().orig_video_mode, 0) << "the text-mode fields are clear";
    EXPECT_EQ(si().orig_x, 0);
    EXPECT_EQ(si().vesapm_seg, 0);
}

TEST_F(Graphics, AFrameBufferAbove32BitsIsNotDescribed)
{
    // Only the base decides: 0xfffff000 is the last page address that fits in 32 bits. The other
    // two have a low half of 0, so a truncated copy would show as base 0.
    struct Case {
        uint64_t base;
        bool described;
    } cases[] = {{0xfffff000, true}, {0x100000000ull, false}, {0x380000000000ull, false}};
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.add_gop(800, 600, PixelBlueGreenRedReserved8BitPerColor, 800, c.base, true);
        // A working UGA adapter stands by so that a wrong fallback would be seen: it would put a
        // width of 800 into a record that must stay zero.
        f.add_uga(800, 600, true);
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        if (c.described) {
            EXPECT_EQ(si().lfb_base, (uint32_t)c.base);
            EXPECT_EQ(si().lfb_width, 800);
        } else {
            // A GOP that answers but has a base out of reach still ends the search. This differs
            // from a GOP that does not answer, after which the UGA step runs.
            EXPECT_TRUE(screen_all_zero()) << host::efi::hex(c.base) << ": as for no frame buffer";
            EXPECT_EQ(f.count("LocateHandle UGA"), 0u);
        }
    }
}

// The limits are those of the record's 16-bit fields. 16383 pixels of 4 bytes make 65532, which
// fits; 16384 make 65536, which does not. 0x40000000 * 4 is 2^32 and wraps to 0 in 32 bits, so the
// line has to be judged before it is cut to that width.
TEST_F(Graphics, TheLineComesFromPixelsPerScanLineAndMustFitTheRecord)
{
    const efi_pixel_bitmask rgb565{0xf800, 0x07e0, 0x001f, 0};
    // The reserved mask counts towards the depth: 8 + 8 + 8 + 8 = 32 bits, so 16384 pixels make a
    // line of 65536 bytes here too.
    const efi_pixel_bitmask rgbx32{0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
    struct Case {
        const char* what;
        uint32_t width, height, format, pixels_per_scan_line;
        efi_pixel_bitmask masks;
        uint16_t linelength; // 0: no frame buffer described
    } cases[] = {
        {"1366 wide, 1376 per line", 1366, 768, PixelBlueGreenRedReserved8BitPerColor, 1376, {}, 1376 * 4},
        {"the same with 5-6-5 masks", 1366, 768, PixelBitMask, 1376, rgb565, 1376 * 2},
        {"blit only: half the width, whatever the line", 1366, 768, PixelBltOnly, 1376, {}, 683},
        {"the longest line that fits", 1920, 8, PixelRedGreenBlueReserved8BitPerColor, 16383, {}, 65532},
        {"a line of 64 KiB", 1920, 8, PixelRedGreenBlueReserved8BitPerColor, 16384, {}, 0},
        {"a line of 64 KiB from 32-bit masks", 1920, 8, PixelBitMask, 16384, rgbx32, 0},
        {"a line whose 32-bit product is 0", 640, 480, PixelBlueGreenRedReserved8BitPerColor, 0x40000000, {}, 0},
        {"a width beyond 16 bits", 0x10000, 480, PixelBltOnly, 0x10000, {}, 0},
        {"a height beyond 16 bits", 640, 0x10000, PixelBlueGreenRedReserved8BitPerColor, 640, {}, 0},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        FakeGop& gop = f.add_gop(c.width, c.height, c.format, c.pixels_per_scan_line, 0x80000000, true);
        // Set for each case, but of effect only with PixelBitMask; the other formats carry their
        // layout in the format number.
        gop.info.pixel_information = c.masks;
        f.add_uga(800, 600, true);
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        if (c.linelength) {
            EXPECT_EQ(si().lfb_width, c.width) << c.what;
            EXPECT_EQ(si().lfb_linelength, c.linelength) << c.what;
            // For the first case this is 768 * 5504 = 4227072 bytes, counted with the 1376 pixels
            // per line and not with the 1366 visible ones.
            EXPECT_EQ(si().lfb_size, c.height * c.linelength) << c.what;
        } else {
            EXPECT_TRUE(screen_all_zero()) << c.what << ": as for no frame buffer, nothing truncated";
            EXPECT_EQ(f.count("LocateHandle UGA"), 0u) << c.what;
        }
    }
}

TEST_F(Graphics, AGopWithoutItsModeInformationCountsAsAbsent)
{
    struct Case {
        const char* what;
        // Damages a GOP that add_gop has already set up, so all the rest of it stays valid and the
        // one missing piece is the reason it is passed over.
        std::function<void(FakeGop&)> break_it;
    } cases[] = {
        {"no Mode record", [](FakeGop& g) { g.protocol.mode = nullptr; }},
        {"no Info in the Mode record", [](FakeGop& g) { g.mode.info = nullptr; }},
        {"QueryMode answers without information", [](FakeGop& g) { g.query_gives_no_info = true; }},
    };
    for (const Case& c : cases) {
        // The broken one is a console handle and would be chosen first.
        FakeFirmware f;
        fill(f);
        c.break_it(f.add_gop(640, 480, PixelBlueGreenRedReserved8BitPerColor, 640, 0x80000000, true));
        f.add_gop(1024, 768, PixelBlueGreenRedReserved8BitPerColor, 1024, 0x90000000, false);
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        // The second GOP is no console handle. It is chosen only because the broken one does not
        // count, even as the console handle that would otherwise end the walk.
        EXPECT_EQ(si().lfb_width, 1024) << c.what << ": the next GOP is described";
        EXPECT_EQ(si().lfb_base, 0x90000000u) << c.what;

        // The same damage with no other GOP to turn to. The result must be that of a machine
        // without a GOP, so the UGA width of 800 appears.
        FakeFirmware alone;
        fill(alone);
        c.break_it(alone.add_gop(640, 480, PixelBlueGreenRedReserved8BitPerColor, 640, 0x80000000, true));
        alone.add_uga(800, 600, true);
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        EXPECT_EQ(si().lfb_width, 800) << c.what << ": alone, the UGA step runs";
        EXPECT_TRUE(alone.pools.empty()) << c.what;
    }
}

TEST_F(Graphics, WithoutAGopTheUgaSizeIsDescribed)
{
    // The pci flag marks the adapter that is preferred, as the console flag does for a GOP.
    struct Uga {
        uint32_t width;
        bool pci;
        bool fails;
    };
    struct Case {
        const char* what;
        std::vector<Uga> ugas;
        uint32_t width; // 0: nothing written
    } cases[] = {
        {"one adapter", {{800, false, false}}, 800},
        {"a PCI adapter is preferred", {{640, false, false}, {1024, true, false}}, 1024},
        {"the first PCI adapter ends the walk", {{800, true, false}, {1024, true, false}}, 800},
        {"without a PCI adapter the first", {{640, false, false}, {1024, false, false}}, 640},
        {"one that fails GetMode is passed over", {{640, false, true}, {1280, false, false}}, 1280},
        {"none answers", {{640, false, true}}, 0},
        {"a width beyond 16 bits is not described", {{0x10000, true, false}}, 0},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        for (const Uga& u : c.ugas) {
            // The height is three quarters of the width, 600 for 800. For 0x10000 it is 49152,
            // which fits in 16 bits, so the width alone makes that case fail.
            FakeUga& uga = f.add_uga(u.width, u.width * 3 / 4, u.pci);
            if (u.fails)
                uga.status = EFI_DEVICE_ERROR;
        }
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        if (c.width == 0) {
            EXPECT_TRUE(screen_all_zero()) << c.what;
        } else {
            EXPECT_EQ(si().orig_video_isVGA, VIDEO_TYPE_EFI) << c.what;
            EXPECT_EQ(si().lfb_width, c.width) << c.what;
            EXPECT_EQ(si().lfb_height, c.width * 3 / 4) << c.what;
            // Only the size comes from the adapter. Depth and layout are fixed: 32 bits with blue
            // in the lowest byte.
            EXPECT_EQ(si().lfb_depth, 32) << c.what;
            const uint8_t got[8] = {si().red_size, si().red_pos, si().green_size, si().green_pos,
                                    si().blue_size, si().blue_pos, si().rsvd_size, si().rsvd_pos};
            EXPECT_EQ(std::vector<uint8_t>(got, got + 8), (std::vector<uint8_t>{8, 16, 8, 8, 8, 0, 8, 24})) << c.what;
            // No address or line length is known on this path, so these fields keep the zeros of
            // the cleared record.
            EXPECT_EQ(si().lfb_base, 0u) << c.what;
            EXPECT_EQ(si().lfb_linelength, 0u) << c.what;
            EXPECT_EQ(si().lfb_size, 0u) << c.what;
            EXPECT_EQ(si().pages, 0u) << c.what;
        }
        EXPECT_TRUE(f.pools.empty()) << c.what;
    }
}

TEST_F(Graphics, AnswersThatEndOrSkipTheGopStep)
{
    struct Case {
        const char* what;
        // Prepares displays and failures before the call. The GOP is 640 wide and the UGA adapter
        // 800, so the width tells which step described the screen.
        std::function<void(FakeFirmware&)> script;
        bool uga_described;
    } cases[] = {
        {"no display at all", [](FakeFirmware&) {}, false},
        {"the size query answers success: nothing more", [](FakeFirmware& f) {
             f.add_gop(640, 480, 0, 640, 0x80000000, true);
             f.add_uga(800, 600, false);
             // A size query without a buffer normally answers EFI_BUFFER_TOO_SMALL when handles
             // exist. A success ends the whole setup: the UGA adapter is there but is not
             // described.
             f.fail_nth("LocateHandle GOP", 1, EFI_SUCCESS);
         },
         false},
        {"no pool for the GOP handles: UGA", [](FakeFirmware& f) {
             f.add_gop(640, 480, 0, 640, 0x80000000, true);
             f.add_uga(800, 600, false);
             // Only the first allocation fails, the one for the GOP handles. The UGA step's own
             // buffer is still granted.
             f.fail_nth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
         },
         true},
        {"the second GOP query fails: UGA", [](FakeFirmware& f) {
             f.add_gop(640, 480, 0, 640, 0x80000000, true);
             f.add_uga(800, 600, false);
             // The second call is the one that fills the buffer. By then the buffer is allocated,
             // so the pool check below shows that this path frees it too.
             f.fail_nth("LocateHandle GOP", 2, EFI_DEVICE_ERROR);
         },
         true},
        {"the GOP handle lost its protocol: UGA", [](FakeFirmware& f) {
             f.add_gop(640, 480, 0, 640, 0x80000000, true);
             f.add_uga(800, 600, false);
             // The string names the GOP's handle by its number in the fake. If the number were
             // another, the failure would not strike and the width would be 640.
             f.fail_nth("HandleProtocol #3 GOP", 1, EFI_UNSUPPORTED);
         },
         true},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        c.script(f);
        std::memset(&bp, 0xee, sizeof bp);
        efi_setup_graphics(&bp);
        if (c.uga_described)
            EXPECT_EQ(si().lfb_width, 800) << c.what;
        else
            EXPECT_TRUE(screen_all_zero()) << c.what;
        EXPECT_TRUE(f.pools.empty()) << c.what;
        EXPECT_EQ(f.console_text(), "") << c.what << ": nothing is printed";
    }
}

} // namespace
