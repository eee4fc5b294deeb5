// The setup program's formatter against the table of formats it promises,
// and the console's "\n" -> "\r\n" on the BIOS screen.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "fake_bios.h"
#include "printf.h"
#include "setup.h"

namespace {

// Formats into a local buffer and checks the returned length on the way, so each format test below
// also tests the count.
template <typename... Args>
std::string fmt(const char* f, Args... args)
{
    char buf[256];
    // A nonzero fill keeps a forgotten NUL from going unnoticed, as it might in zeroed memory.
    std::memset(buf, 0x55, sizeof buf);
    int n = format_to_buffer(buf, f, args...);
    EXPECT_EQ(n, (int)std::strlen(buf)) << "result counts the bytes before the NUL for " << f;
    return std::string(buf);
}

// Some rows differ from the C library's printf: a zero fill still applies next to a precision
// ("%08.3d"), and zero with precision 0 prints "0" rather than nothing. The h qualifier keeps the
// low 16 bits, so 0x12348000 becomes 0x8000, which is -32768 signed and 32768 unsigned. The width
// includes the 0x prefix: "%#08x" gives two characters of prefix and six digits. Left alignment
// overrides the zero fill.
TEST(Format, NumbersFlagsWidthPrecision)
{
    struct Case {
        const char* format;
        int value;
        const char* expected;
    } cases[] = {
        {"%5.3d", 7, "  007"},
        {"%-5d|", 42, "42   |"},
        {"%08.3d", 5, "00000005"},
        {"%.0d", 0, "0"},
        {"%#o", 0, "00"},
        {"%#x", 0, "0x0"},
        {"%#X", 0xABC, "0XABC"},
        {"%x", 0xABC, "abc"},
        {"%+d", 5, "+5"},
        {"% d", 5, " 5"},
        {"%+ d", 5, "+5"},
        {"%d", INT_MIN, "-2147483648"},
        {"%u", -1, "4294967295"},
        {"%hd", 0x12348000, "-32768"},
        {"%hu", 0x12348000, "32768"},
        {"%3c", 'A', "  A"},
        {"%-3c|", 'A', "A  |"},
        {"%o", 8, "10"},
        {"%i", -7, "-7"},
        {"%+d", -7, "-7"},
        {"%#08x", 0x1f, "0x00001f"},
        {"%-#6x|", 0x1f, "0x1f  |"},
        {"%03X", 0x5, "005"},
        {"%4d", 12, "  12"},
        {"%.5u", 42, "00042"},
        {"%-08d|", 3, "3       |"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format << " with " << c.value;
}

TEST(Format, LongQualifierTakes32Bits)
{
    // Where long has 64 bits, this also shows that eight digits come out with no sign extension.
    EXPECT_EQ(fmt("%lx", 0xdeadbeefL), "deadbeef");
    EXPECT_EQ(fmt("%ld", -5L), "-5");
}

TEST(Format, PointersStringsAndStarArguments)
{
    EXPECT_EQ(fmt("%p", (void*)0x1234), "00001234");
    EXPECT_EQ(fmt("%10p|", (void*)0x1234), "      1234|"); // a width drops the zero fill
    // A negative star width means left alignment in its absolute value, so -4 pads 7 with three
    // spaces on the right.
    EXPECT_EQ(fmt("%*d", -4, 7), "7   ");
    EXPECT_EQ(fmt("%*d", 4, 7), "   7");
    EXPECT_EQ(fmt("%.*d", -3, 7), "7"); // a negative precision is 0
    EXPECT_EQ(fmt("%.*d", 3, 7), "007");
    EXPECT_EQ(fmt("%.2s", "abc"), "ab");
    EXPECT_EQ(fmt("%-4s|", "ab"), "ab  |");
    EXPECT_EQ(fmt("%4s|", "ab"), "  ab|");
    EXPECT_EQ(fmt("%.s|", "ab"), "|"); // '.' alone is precision 0
    EXPECT_EQ(fmt("%-7s%-6s|", "VGA", "BIOS"), "VGA    BIOS  |");
}

// An unknown conversion is echoed as a percent sign and its character, without the flags and width
// in between: "%-5q" gives "%q". If the string ends inside a conversion, the percent sign alone
// remains, so "ab%-08" gives "ab%".
TEST(Format, UnknownConversionsAndPercentSigns)
{
    EXPECT_EQ(fmt("%q"), "%q");
    EXPECT_EQ(fmt("%-5q"), "%q");
    EXPECT_EQ(fmt("%%"), "%");
    EXPECT_EQ(fmt("50%"), "50%");
    EXPECT_EQ(fmt("ab%-08"), "ab%");
    // Widths and precisions past what an int holds are dropped like any
    // other, without overflowing on the way.
    EXPECT_EQ(fmt("]%11222212222]"), "]%]");
    EXPECT_EQ(fmt("%.99999999999q|"), "%q|");
    EXPECT_EQ(fmt("%d%%", 3), "3%");
}

TEST(Format, CountConversionStoresBytesSoFar)
{
    int count = -1;
    // %n adds nothing to the output; it stores 3 for "abc", and "de" follows directly.
    EXPECT_EQ(fmt("abc%nde", &count), "abcde");
    EXPECT_EQ(count, 3);
}

TEST(Format, NumberRejectsBadBaseWithoutWriting)
{
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(format_number(buf, 5, 1, -1, -1, 0), nullptr);
    EXPECT_EQ(format_number(buf, 5, 17, -1, -1, 0), nullptr);
    EXPECT_STREQ(buf, "xxxxxxx");
    // The result points just past the last digit and no NUL is written, so the caller has to end
    // the string itself.
    char* end = format_number(buf, 5, 2, -1, -1, 0);
    ASSERT_NE(end, nullptr);
    *end = 0;
    EXPECT_STREQ(buf, "101");
}

TEST(Console, NewlineReachesTheScreenAsCarriageReturnLineFeed)
{
    host::FakeBios bios;
    setup_puts("A\nB");
    EXPECT_EQ(bios.screen, "A\r\nB");
    auto calls = bios.calls_to(BIOS_VIDEO);
    // Four calls for three characters, as the newline becomes two: A, carriage return, line feed,
    // B.
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.in.ah, VIDEO_TELETYPE);
        EXPECT_EQ(c.in.bx, 0x0007);
        EXPECT_EQ(c.in.cx, 1);
        EXPECT_EQ(c.in.eflags, EFLAGS_CF) << "records start from bios_regs_init";
    }
}

TEST(Console, PrintfFormatsThenPrints)
{
    host::FakeBios bios;
    // The count is the formatter's: 29 characters of text, 4 digits and the newline make 34. The
    // carriage return is added later by the console and is not counted.
    EXPECT_EQ(setup_printf("Undefined video mode number: %x\n", 0x8f00), 34);
    EXPECT_EQ(bios.screen, "Undefined video mode number: 8f00\r\n");
}

TEST(BiosRegs, InitClearsEverythingButCarryAndSegments)
{
    host::FakeBios bios;
    host::far_memory().ds = 0x9000;
    host::far_memory().fs = 0x1234;
    host::far_memory().gs = 0xffff;
    bios_regs r;
    // A nonzero fill exposes any register that the init leaves untouched.
    std::memset(&r, 0xa5, sizeof r);
    bios_regs_init(&r);
    EXPECT_EQ(r.eflags, EFLAGS_CF);
    EXPECT_EQ(r.ds, 0x9000);
    // ES takes the value of DS, while FS and GS keep their own.
    EXPECT_EQ(r.es, 0x9000);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0xffff);
    for (uint32_t v : {r.edi, r.esi, r.ebp, r.esp, r.ebx, r.edx, r.ecx, r.eax})
        EXPECT_EQ(v, 0u);
}

} // namespace
