// The setup's build: lines in the fake far memory (read through FS), the
// page is the program's own boot_params. Also the setup's own rules.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/far.h"
#include "line_place.h"
#include "setup.h"

struct boot_params boot_params;

namespace {
// A multiple of 16, so LINE_BASE + remainder has exactly the remainder the caller asked for.
constexpr uint32_t LINE_BASE = 0x30000;
} // namespace

namespace line {
void reset()
{
    host::reset_far_memory();
    host::FarMemory& m = host::far_memory();
    // The fill starts 0x100 bytes before LINE_BASE, so the byte before a line placed with
    // remainder 0 is 'Z' as well.
    std::memset(m.bytes + LINE_BASE - 0x100, 'Z', 0x30000);
    boot_params = {};
}

linear_address place(const std::string& bytes, unsigned remainder, bool terminate)
{
    host::FarMemory& m = host::far_memory();
    uint32_t a = LINE_BASE + remainder;
    for (size_t i = 0; i < bytes.size(); i++)
        m.write8(a + (uint32_t)i, (uint8_t)bytes[i]);
    if (terminate)
        m.write8(a + (uint32_t)bytes.size(), 0);
    return a;
}

void set_boot_line(linear_address address) { boot_params.hdr.cmd_line_ptr = (uint32_t)address; }
} // namespace line

namespace {

TEST(SetupCmdline, LineAtOrAbove1MiBIsOutOfReach)
{
    // 0x100000 is the first refused address. The answer must be -1 and the caller's buffer must
    // keep its old content.
    for (uint32_t address : {0x100000u, 0x100010u, 0xfffffff0u}) {
        line::reset();
        line::set_boot_line(address);
        char buffer[8] = "keep";
        EXPECT_EQ(cmdline_option_present("debug"), -1) << std::hex << address;
        EXPECT_EQ(cmdline_option_value("console", buffer, sizeof buffer), -1);
        EXPECT_STREQ(buffer, "keep");
    }
    // Just below the limit the line is read.
    line::reset();
    // Two bytes are enough for a whole line: one character and its NUL, both still below 0x100000.
    host::far_memory().write8(0xffff0, 'q');
    host::far_memory().write8(0xffff1, 0);
    line::set_boot_line(0xffff0);
    EXPECT_EQ(cmdline_option_present("q"), 1);
}

TEST(SetupCmdline, ReadsThroughFsAndGivesFsBack)
{
    line::reset();
    line::set_boot_line(line::place("quiet debug", 5));
    set_fs(0x1234);
    // Positions count from 1: "debug" starts at index 6 of "quiet debug", so the answer is 7. The
    // line's own remainder of 5 must not leak into it.
    EXPECT_EQ(cmdline_option_present("debug"), 7);
    EXPECT_EQ(read_fs(), 0x1234);
    char buffer[4];
    line::set_boot_line(line::place("a=xy", 9));
    EXPECT_EQ(cmdline_option_value("a", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "xy");
    EXPECT_EQ(read_fs(), 0x1234);
}

} // namespace
