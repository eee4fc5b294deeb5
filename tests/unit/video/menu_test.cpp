// The prompt and its wait on the clock, the menu's layout and labels, and
// the reading of a typed mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support.h"

using test::VideoRig;

namespace {

// ---------------------------------------------------------------------------
// Waiting for a key.

TEST(KeyTimeout, RunsOutAfterThirtyChangesOfTheSeconds)
{
    VideoRig rig;
    // More changes than the thirty expected, so the read count below shows that the wait ended by
    // its own limit.
    rig.clock_ticks(40);
    EXPECT_EQ(kbd_read_key_timeout(), 0);
    EXPECT_EQ(rig.bios.rtc_reads, 31u); // the first read, then 30 changes
}

TEST(KeyTimeout, AKeyWaitingIsReturnedAtOnce)
{
    VideoRig rig;
    rig.type("x");
    EXPECT_EQ(kbd_read_key_timeout(), 'x');
    // The starting second is read even when a key is already waiting, and no further read follows.
    EXPECT_EQ(rig.bios.rtc_reads, 1u);
}

TEST(KeyTimeout, AStoppedClockWaitsForTheKey)
{
    VideoRig rig;
    // With a single value the seconds never change, and the limit counts changes, not polls, so it
    // cannot be reached here.
    rig.bios.rtc_seconds = {0x42};
    int polls = 0;
    rig.bios.on_ah(BIOS_KEYBOARD, KEYBOARD_PEEK, [&](bios_regs& r) {
        // The key is queued before rig.peek() answers, so the 5000th poll can already report it.
        if (++polls == 5000)
            rig.type("k");
        rig.peek(r);
    });
    EXPECT_EQ(kbd_read_key_timeout(), 'k');
}

TEST(KeyTimeout, AKeyAfterTwentyNineChangesStillCounts)
{
    VideoRig rig;
    rig.clock_ticks(40);
    rig.bios.on_ah(BIOS_KEYBOARD, KEYBOARD_PEEK, [&](bios_regs& r) {
        // Several polls can happen while the count stands at 30; the check for an empty queue
        // keeps them from adding a second key.
        if (rig.bios.rtc_reads == 30 && rig.bios.keys.empty()) // 29 changes seen
            rig.type("k");
        rig.peek(r);
    });
    EXPECT_EQ(kbd_read_key_timeout(), 'k');
}

// ---------------------------------------------------------------------------
// The prompt.

TEST(Prompt, KeysDecideBetweenMenuAndCurrentMode)
{
    // keys is a std::string so that the case made of one '\0' keeps its length of one; as a C
    // string it would be empty.
    const struct {
        const char* what;
        std::string keys;
        uint16_t result;
        int bells;
    } cases[] = {
        {"space", " ", VID_MODE_CURRENT, 0},
        {"a key without character code", std::string(1, '\0'), VID_MODE_CURRENT, 0},
        {"other keys ring the bell", "xq ", VID_MODE_CURRENT, 2},
        {"enter, then enter on empty input", "\r\r", VID_MODE_CURRENT, 0},
        {"enter, then a mode", "\r0f01\r", 0x0f01, 0},
    };
    for (const auto& c : cases) {
        VideoRig rig;
        vga_adapter_probe();
        // The keys have to arrive after the prompt is printed, because video_mode_prompt() throws
        // away whatever was typed earlier.
        rig.type_after_prompt(c.keys);
        EXPECT_EQ(video_mode_prompt(), c.result) << c.what;
        // Each rejected key prints one BEL character: "xq " rings for x and for q, and the space
        // then ends the prompt.
        EXPECT_EQ(std::count(rig.bios.screen.begin(), rig.bios.screen.end(), '\a'), c.bells) << c.what;
        // Position 0 means that nothing, not even a bell, comes before the prompt text.
        EXPECT_EQ(rig.bios.screen.find("Press <ENTER> to see video modes available, <SPACE> to continue, "
                                       "or wait 30 sec\r\n"),
                  0u);
        bool menu = c.keys[0] == '\r';
        EXPECT_EQ(rig.bios.screen.find("Mode: Resolution:") != std::string::npos, menu) << c.what;
    }
}

TEST(Prompt, KeysTypedBeforeThePromptAreDiscarded)
{
    VideoRig rig;
    rig.type("\r\r"); // would open the menu
    // Once the early keys are gone the clock alone can end the wait, and thirty changes are just
    // enough for that.
    rig.clock_ticks(30);
    EXPECT_EQ(video_mode_prompt(), VID_MODE_CURRENT);
    EXPECT_EQ(rig.bios.screen.find("Mode:"), std::string::npos);
    EXPECT_TRUE(rig.bios.keys.empty());
}

TEST(Prompt, TheBellStartsAFreshWait)
{
    VideoRig rig;
    rig.clock_ticks(100);
    bool sent = false;
    rig.bios.on_ah(BIOS_KEYBOARD, KEYBOARD_PEEK, [&](bios_regs& r) {
        // rtc_reads is still 21 on polls after x has been taken, when the queue is empty again, so
        // a flag is needed to send the key just once.
        if (!sent && rig.bios.rtc_reads == 21) { // after 20 changes
            rig.type("x");
            sent = true;
        }
        rig.peek(r);
    });
    EXPECT_EQ(video_mode_prompt(), VID_MODE_CURRENT);
    // 21 reads up to the key, then a new first read and 30 more changes.
    EXPECT_EQ(rig.bios.rtc_reads, 21u + 1 + 30);
}

// ---------------------------------------------------------------------------
// Typed values.

TEST(MenuInput, ValueOfTypedCharacters)
{
    // Each character multiplies the value by 16 and adds 0 to 35, so letters past f carry into the
    // next digit: "1g" is 16 + 16 = 0x20. "scan" is ((28 * 16 + 12) * 16 + 10) * 16 + 23 =
    // 0x1ccb7, which is more than four hex digits can reach, so it cannot be mistaken for a typed
    // mode number.
    const struct {
        const char* typed;
        uint32_t value;
    } cases[] = {
        {"0", 0x0},        {"1950", 0x1950}, {"0f01", 0x0f01}, {"8F01", 0x8f01},
        {"ffff", 0xffff},  {"FfFd", 0xfffd}, {"scan", 0x1ccb7}, {"SCAN", 0x1ccb7},
        {"g", 16},         {"1g", 0x20},     {"zz", 35 * 16 + 35}, {"zzzz", ((35 * 16 + 35) * 16 + 35) * 16 + 35},
    };
    for (const auto& c : cases)
        EXPECT_EQ(video_entry_value(c.typed, (int)strlen(c.typed)), c.value) << c.typed;
}

TEST(MenuInput, EditingEchoAndResult)
{
    // A backspace is echoed as "\b \b": step back, overwrite with a space, step back again. In
    // "12345\b" the 5 was never stored, so the 4 goes and 0x123 is left. "zzzz" is worth 0x25553
    // and comes back as 0x5553.
    const struct {
        const char* what;
        const char* keys;
        const char* echo;
        uint16_t result;
    } cases[] = {
        {"digits", "12\r", "12\r\n", 0x12},
        {"a fifth character is neither stored nor echoed", "12345\r", "1234\r\n", 0x1234},
        {"then a backspace removes the fourth", "12345\b\r", "1234\b \b\r\n", 0x123},
        {"backspace on empty input prints nothing", "\b\b7\r", "7\r\n", 0x7},
        {"other keys are ignored", "1-2.\x1b\r", "12\r\n", 0x12},
        {"empty input keeps the current mode", "\r", "\r\n", VID_MODE_CURRENT},
        {"only the low 16 bits of the value", "zzzz\r", "zzzz\r\n", (uint16_t)0x25553},
    };
    const std::string question = "Enter a video mode or \"scan\" to scan for additional modes: ";
    for (const auto& c : cases) {
        VideoRig rig;
        vga_adapter_probe();
        rig.type(c.keys);
        EXPECT_EQ(video_mode_menu(), c.result) << c.what;
        // What follows the last question is the echo alone, so comparing the whole rest also
        // catches characters printed by mistake.
        size_t q = rig.bios.screen.rfind(question);
        ASSERT_NE(q, std::string::npos);
        EXPECT_EQ(rig.bios.screen.substr(q + question.size()), c.echo) << c.what;
    }
}

TEST(MenuInput, ScanProbesTheBiosModesOnce)
{
    for (const char* scan : {"scan", "SCAN", "sCaN"}) {
        VideoRig rig;
        // A text mode beyond those the fake starts with, so the scan has exactly one new mode to
        // find.
        rig.video.modes[0x14] = {132, 25, 16, true};
        video_probe_adapters(0);
        boot_params.screen_info.orig_video_mode = 3;
        // Two scans and then an empty line: the second scan must show the menu again without
        // probing again.
        rig.type(std::string(scan) + "\r" + scan + "\r\r");
        EXPECT_EQ(video_mode_menu(), VID_MODE_CURRENT) << scan;
        size_t switches_to_0x14 = 0;
        // AX = 0014h is AH=00h, set mode, with mode 0x14, so this counts how often the scan tried
        // that mode.
        for (const auto& c : rig.bios.calls)
            switches_to_0x14 += c.int_no == BIOS_VIDEO && c.in.ax == 0x0014;
        EXPECT_EQ(switches_to_0x14, 1u) << scan;
        EXPECT_EQ(video_adapters[VIDEO_ADAPTER_BIOS].mode_count, 1) << scan;
        // The menu three times; the BIOS mode from the second on.
        size_t menus = 0, listed = 0;
        for (size_t p = 0; (p = rig.bios.screen.find("Enter a video mode", p)) != std::string::npos; p++)
            menus++;
        // BIOS modes are listed under their number plus 0x100, so mode 0x14 appears as 114. The
        // first menu is printed before any scan and lacks it.
        for (size_t p = 0; (p = rig.bios.screen.find("114  132x25      BIOS", p)) != std::string::npos; p++)
            listed++;
        EXPECT_EQ(menus, 3u) << scan;
        EXPECT_EQ(listed, 2u) << scan;
    }
}

// ---------------------------------------------------------------------------
// Layout.

// Entries of a second record (the VESA one) for layout tests.
struct Layout : VideoRig {
    std::vector<video_mode_entry> extra;
    // Lists the seven VGA entries plus `count` made-up ones with ids from 0x300. The one at index
    // hidden_at gets 0 rows, which keeps the menu from showing it; -1 hides none.
    void with(int count, int hidden_at = -1)
    {
        vga_adapter_probe();
        video_adapters[VIDEO_ADAPTER_VGA].mode_count = 7;
        for (int i = 0; i < count; i++)
            extra.push_back({(uint16_t)(0x300 + i), 132, (uint16_t)(i == hidden_at ? 0 : 25 + i), 0});
        // Taken after the loop, as push_back may move the storage. The adapter record points into
        // this rig, so it must not be used once the rig is gone.
        video_adapters[VIDEO_ADAPTER_VESA].modes = extra.data();
        video_adapters[VIDEO_ADAPTER_VESA].mode_count = count;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::string s = bios.screen;
        // Each round cuts off one finished line. The text after the last line end is added as
        // well, so the question, which has no line end, is the last element.
        for (size_t p; (p = s.find("\r\n")) != std::string::npos; s.erase(0, p + 2))
            out.push_back(s.substr(0, p));
        out.push_back(s);
        return out;
    }
};

TEST(MenuLayout, OneEntryALineBelowTwentyEntries)
{
    Layout rig;
    vga_adapter_probe();
    video_adapters[VIDEO_ADAPTER_VGA].mode_count = 7;
    video_menu_show();
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                               "Mode: Resolution:  Type: ",
                               "0 F00   80x25      VGA   ",
                               "1 F01   80x50      VGA   ",
                               "2 F02   80x43      VGA   ",
                               "3 F03   80x28      VGA   ",
                               "4 F05   80x30      VGA   ",
                               "5 F06   80x34      VGA   ",
                               "6 F07   80x60      VGA   ",
                               "Enter a video mode or \"scan\" to scan for additional modes: ",
                           }));
}

TEST(MenuLayout, ALongNameIsPrintedWhole)
{
    Layout rig;
    rig.video.display = host::Display::cga;
    video_adapters[VIDEO_ADAPTER_VGA].mode_count = vga_adapter_probe();
    video_menu_show();
    // The type column is six characters wide, as in "VGA   ". A longer name must be neither cut
    // nor padded.
    EXPECT_EQ(rig.lines()[1], "0 F00   80x25      CGA/MDA/HGC");
}

TEST(MenuLayout, ThreeEntriesALineFromTwentyOnHiddenOnesCounted)
{
    // With the seven VGA entries, 12 extra make 19 and 13 make 20. In {13, 4} one of the 20 is
    // hidden and just 19 are shown, yet the layout still has three columns.
    const struct {
        int extra, hidden_at;
        int per_line;
    } cases[] = {{12, -1, 1}, {13, -1, 3}, {13, 4, 3}, {14, 0, 3}};
    for (const auto& c : cases) {
        Layout rig;
        rig.with(c.extra, c.hidden_at);
        video_menu_show();
        auto lines = rig.lines();
        std::string heading;
        for (int i = 0; i < c.per_line; i++)
            heading += "Mode: Resolution:  Type: ";
        EXPECT_EQ(lines[0], heading) << c.extra;
        int shown = 7 + c.extra - (c.hidden_at >= 0);
        // Rounds up: 19 shown entries at three a line need (19 + 2) / 3 = 7 lines, the last
        // holding 19 - 18 = 1 entry of 25 characters.
        int entry_lines = (shown + c.per_line - 1) / c.per_line;
        // The heading, the entry lines and the question.
        ASSERT_EQ((int)lines.size(), 1 + entry_lines + 1) << c.extra;
        EXPECT_EQ(lines[1].size(), 25u * c.per_line) << c.extra;
        // The last line holds what is left over.
        EXPECT_EQ(lines[entry_lines].size(), 25u * (shown - (entry_lines - 1) * c.per_line)) << c.extra;
    }
}

TEST(MenuLayout, LabelsRunThroughDigitsAndLettersThenSpaces)
{
    Layout rig;
    rig.with(35, 2); // 7 + 34 labelled entries
    video_menu_show();
    std::string labels;
    auto lines = rig.lines();
    // Skips the heading and the question. Entries are 25 characters wide, so every 25th column
    // starts with a label.
    for (size_t i = 1; i + 1 < lines.size(); i++)
        for (size_t at = 0; at < lines[i].size(); at += 25)
            labels += lines[i][at];
    // 36 labels and then five spaces make the 41 entries shown; the hidden one uses up no label.
    EXPECT_EQ(labels, "0123456789abcdefghijklmnopqrstuvwxyz     ");
    // The hidden entry (id 0x302) is not shown.
    EXPECT_EQ(rig.bios.screen.find("302 "), std::string::npos);
}

TEST(MenuLayout, NextLabel)
{
    // The edges are 9 to a, z to a space, and a space staying a space, so entries past the 36th
    // stay unlabelled.
    const struct {
        char from, to;
    } cases[] = {{'0', '1'}, {'8', '9'}, {'9', 'a'}, {'a', 'b'}, {'y', 'z'}, {'z', ' '}, {' ', ' '}};
    for (const auto& c : cases)
        EXPECT_EQ(video_menu_next_label(c.from), c.to) << c.from;
}

} // namespace
