// console_write on a fake text page: characters, line ends, wrapping,
// scrolling, the hardware cursor, the serial copy, and pages it must leave
// alone.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "decompressor.h"
#include "fake_uart.h"
#include "serial.h"

struct boot_params* boot_params_ptr;
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace {

// The CRT controller's cursor registers and a UART at 0x3f8.
struct Ports : host::PortModel {
    // Base port of the modelled controller: the index register is here and the data register at
    // crtc + 1. Accesses that hit neither this pair nor the UART's eight ports are counted in
    // stray.
    uint16_t crtc;
    explicit Ports(uint16_t crtc) : crtc(crtc) {}
    uint8_t index = 0;
    uint8_t cursor_high = 0, cursor_low = 0;
    std::vector<std::pair<uint16_t, uint8_t>> crtc_writes;
    FakeUart uart{0x3f8};
    int stray = 0;
    uint8_t in8(uint16_t port) override
    {
        if (port >= 0x3f8 && port < 0x400)
            return uart.in8(port);
        stray++;
        return 0xff;
    }
    void out8(uint16_t port, uint8_t v) override
    {
        if (port >= 0x3f8 && port < 0x400)
            return uart.out8(port, v);
        if (port == crtc) {
            // As on the real controller, a write to the base port only selects a register; the
            // next data write goes to whichever index was selected last.
            index = v;
        } else if (port == crtc + 1) {
            if (index == 0x0e)
                cursor_high = v;
            if (index == 0x0f)
                cursor_low = v;
        } else {
            stray++;
            return;
        }
        // Reached only for the controller's two ports, since UART traffic returned earlier and
        // strays returned above. The log therefore holds index and data writes in their exact
        // order.
        crtc_writes.emplace_back(port, v);
    }
    // Joins the two halves into a cell number counted from the top left, that is x + y * columns,
    // not a byte offset.
    int cursor() const { return cursor_high << 8 | cursor_low; }
};

struct ConsoleTest : ::testing::Test {
    struct boot_params page = {};
    std::vector<uint8_t> screen;
    Ports ports{0x3d4};

    // A cols x lines page: row r filled with the letter 'a' + r, attributes
    // 0x07, and guard bytes after it.
    void make_screen(int cols, int lines, int x, int y, uint8_t mode = 3)
    {
        // The order matters: console_screen_setup points screen_text_base at the hardware address
        // for the mode, so the fake page has to be installed after it. It also has to come after
        // screen.assign, which may move the vector's storage.
        page = {};
        page.screen_info.orig_video_mode = mode;
        page.screen_info.orig_video_cols = (uint8_t)cols;
        page.screen_info.orig_video_lines = (uint8_t)lines;
        page.screen_info.orig_x = (uint8_t)x;
        page.screen_info.orig_y = (uint8_t)y;
        boot_params_ptr = &page;
        console_screen_setup(&page);
        // Two bytes per cell, character then attribute, plus 64 guard bytes of 0xee that
        // guard_intact checks for writes past the last row.
        screen.assign((size_t)cols * lines * 2 + 64, 0xee);
        for (int r = 0; r < lines; r++)
            for (int c = 0; c < cols; c++) {
                screen[(size_t)(r * cols + c) * 2] = (uint8_t)('a' + r);
                screen[(size_t)(r * cols + c) * 2 + 1] = 0x07;
            }
        screen_text_base = screen.data();
        serial_console_port = 0;
        host::set_port_model(&ports);
    }
    // The model pointer is global while ports belongs to the fixture, so it is dropped before the
    // fixture is destroyed.
    void TearDown() override { host::set_port_model(nullptr); }

    // Reads characters only, with the code's own screen_cols as the row width. A test that changes
    // screen_cols after make_screen also changes what this returns.
    std::string row(int r) const
    {
        std::string s;
        for (int c = 0; c < screen_cols; c++)
            s += (char)screen[(size_t)(r * screen_cols + c) * 2];
        return s;
    }
    bool attributes_intact() const
    {
        for (int i = 0; i < screen_cols * screen_lines; i++)
            if (screen[(size_t)i * 2 + 1] != 0x07)
                return false;
        return true;
    }
    bool guard_intact() const
    {
        for (size_t i = (size_t)screen_cols * screen_lines * 2; i < screen.size(); i++)
            if (screen[i] != 0xee)
                return false;
        return true;
    }
};

TEST_F(ConsoleTest, ScreenSetupFollowsTheMode)
{
    struct Case { uint8_t mode; uintptr_t base; uint16_t crtc; };
    // Mode 7 is the monochrome text mode, with its page at 0xb0000 and its controller at 0x3b4.
    // Mode 0 shows that other values fall to the colour addresses. The addresses are only
    // compared, not written to.
    for (Case c : {Case{7, 0xb0000, 0x3b4}, Case{3, 0xb8000, 0x3d4}, Case{0, 0xb8000, 0x3d4}}) {
        struct boot_params bp = {};
        bp.screen_info.orig_video_mode = c.mode;
        bp.screen_info.orig_video_cols = 80;
        bp.screen_info.orig_video_lines = 25;
        console_screen_setup(&bp);
        EXPECT_EQ((uintptr_t)screen_text_base, c.base) << (int)c.mode;
        EXPECT_EQ(screen_crtc_port, c.crtc) << (int)c.mode;
        EXPECT_EQ(screen_lines, 25);
        EXPECT_EQ(screen_cols, 80);
    }
}

struct WriteCase {
    const char* what;
    int x, y;              // cursor before
    std::string text;
    std::vector<std::string> rows; // the 4 x 3 page after
    int end_x, end_y;
};

// The cursor wraps as soon as a row's last cell is filled, not when the next character arrives.
// "X" at (3, 2) therefore lands in the last cell and the page scrolls at once, leaving the cursor
// at (0, 2). For the same reason "ABCD\n" ends on row 2: the full row moves to row 1 and the line
// end moves one further.
TEST_F(ConsoleTest, WritesWrapsAndScrolls)
{
    // A 4-column, 3-row page whose rows start as aaaa, bbbb, cccc.
    const WriteCase cases[] = {
        {"line end", 0, 0, "A\nB", {"Aaaa", "Bbbb", "cccc"}, 1, 1},
        {"no CR on screen", 1, 1, "\r", {"aaaa", "b\rbb", "cccc"}, 2, 1},
        {"last cell scrolls", 3, 2, "X", {"bbbb", "cccX", "    "}, 0, 2},
        {"wrap without line end", 2, 0, "WXYZ", {"aaWX", "YZbb", "cccc"}, 2, 1},
        {"full row then line end", 0, 0, "ABCD\n", {"ABCD", "bbbb", "cccc"}, 0, 2},
        {"line end on last row", 1, 2, "\n\nQ", {"cccc", "    ", "Q   "}, 1, 2},
        {"empty string", 2, 1, "", {"aaaa", "bbbb", "cccc"}, 2, 1},
        {"cursor beyond the page is clamped", 9, 7, "Z", {"bbbb", "cccZ", "    "}, 0, 2},
        {"column beyond the row is clamped", 200, 0, "Z", {"aaaZ", "bbbb", "cccc"}, 0, 1},
    };
    for (const WriteCase& c : cases) {
        make_screen(4, 3, c.x, c.y);
        // Assigning in place clears the recorded writes but keeps the object's address, so the
        // pointer given to set_port_model stays valid.
        ports = Ports(0x3d4);
        console_write(c.text.c_str());
        for (int r = 0; r < 3; r++)
            EXPECT_EQ(row(r), c.rows[(size_t)r]) << c.what << ", row " << r;
        EXPECT_EQ(page.screen_info.orig_x, c.end_x) << c.what;
        EXPECT_EQ(page.screen_info.orig_y, c.end_y) << c.what;
        // The hardware cursor must agree with the position stored in the page; for (2, 1) on four
        // columns that is cell 6.
        EXPECT_EQ(ports.cursor(), c.end_x + c.end_y * 4) << c.what;
        EXPECT_TRUE(attributes_intact()) << c.what;
        EXPECT_TRUE(guard_intact()) << c.what;
        EXPECT_EQ(ports.stray, 0) << c.what;
    }
}

TEST_F(ConsoleTest, HardwareCursorThroughTheModesController)
{
    make_screen(80, 25, 0, 0, 7);
    // Mode 7 made console_screen_setup choose 0x3b4, so the model must listen there; with 0x3d4
    // these writes would count as stray.
    ports = Ports(0x3b4);
    screen_text_base = screen.data();
    page.screen_info.orig_y = 20;
    page.screen_info.orig_x = 5;
    console_write("ab"); // cursor 7 + 20 * 80 = 1607 = 0x647
    const std::vector<std::pair<uint16_t, uint8_t>> want = {
        {0x3b4, 0x0e}, {0x3b5, 0x06}, {0x3b4, 0x0f}, {0x3b5, 0x47}};
    EXPECT_EQ(ports.crtc_writes, want);
    EXPECT_EQ(ports.stray, 0);
}

TEST_F(ConsoleTest, SerialCopyGetsCarriageReturns)
{
    make_screen(4, 3, 0, 0);
    ports = Ports(0x3d4);
    serial_console_port = 0x3f8;
    // The added carriage return goes to the UART only. On screen the line end just moves the
    // cursor to the next row.
    console_write("A\nB");
    EXPECT_EQ(ports.uart.sent, "A\r\nB");
    EXPECT_EQ(row(0), "Aaaa");
    EXPECT_EQ(row(1), "Bbbb");
}

// A page with no rows or no columns is neither written nor scrolled (a
// scroll of such a page would copy a negative length), and its cursor is
// left alone; the serial copy is still made.
TEST_F(ConsoleTest, PageWithoutRowsOrColumnsIsLeftAlone)
{
    struct Case { uint8_t mode; int cols, lines; };
    for (Case c : {Case{0, 0, 0}, Case{3, 80, 0}, Case{3, 0, 25}, Case{7, 0, 0}}) {
        make_screen(4, 3, 1, 1, c.mode);
        ports = Ports(c.mode == 7 ? 0x3b4 : 0x3d4);
        // Set after make_screen, so the buffer and cursor belong to a real 4 x 3 page while the
        // code sees a degenerate size. A stray write then shows up as a difference from the
        // snapshot in before.
        screen_cols = c.cols;
        screen_lines = c.lines;
        serial_console_port = 0x3f8;
        std::vector<uint8_t> before = screen;
        console_write("hello\n");
        screen_scroll();
        EXPECT_EQ(screen, before) << c.cols << "x" << c.lines;
        EXPECT_EQ(page.screen_info.orig_x, 1);
        EXPECT_EQ(page.screen_info.orig_y, 1);
        EXPECT_TRUE(ports.crtc_writes.empty());
        EXPECT_EQ(ports.uart.sent, "hello\r\n");
    }
}

TEST_F(ConsoleTest, ScrollMovesRowsUpAndBlanksOnlyCharacters)
{
    make_screen(3, 4, 0, 0);
    // Gives each of the 12 cells its own attribute, 0x10 to 0x1b, so the later checks can tell
    // which cell an attribute came from.
    for (int i = 0; i < 12; i++)
        screen[(size_t)i * 2 + 1] = (uint8_t)(0x10 + i);
    screen_scroll();
    EXPECT_EQ(row(0), "bbb");
    EXPECT_EQ(row(1), "ccc");
    EXPECT_EQ(row(2), "ddd");
    EXPECT_EQ(row(3), "   ");
    // Rows' attributes moved with them; the last row keeps its own.
    EXPECT_EQ(screen[1], 0x13);
    EXPECT_EQ(screen[9 * 2 + 1], 0x19);
    EXPECT_EQ(screen[11 * 2 + 1], 0x1b);
    EXPECT_TRUE(guard_intact());
}

} // namespace
