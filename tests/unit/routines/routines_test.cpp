// The freestanding routines against tables of (input, expected result).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/far.h"
#include "mem_routines.h"
#include "routines.h"
#include "seg_routines.h"

namespace {

TEST(StrCompare, GivesTheByteDifferenceAtTheFirstMismatch)
{
    struct Case { const char* a; const char* b; int expected; };
    // The result is the raw difference of two unsigned bytes, not just a sign. "ab" and "abc"
    // first differ at index 2, where the terminator meets 'c', giving 0 - 0x63.
    const Case cases[] = {
        {"ab", "abc", -0x63}, {"b", "a", 1}, {"", "", 0}, {"abc", "abc", 0},
        {"\xff", "\x01", 0xfe}, {"\x01", "\xff", -0xfe}, // bytes compare unsigned
        {"", "\xff", -255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(StrCompareN, GivesSignOnlyAndStopsAfterN)
{
    struct Case { const char* a; const char* b; size_t n; int expected; };
    // Equality can come from the count or from both strings ending. With n = 6 the comparison
    // stops before the comma of "serial,0x3f8", while with n = 10 "ab" must stop at the shared
    // terminator instead of reading on. With n = 5, "ab" sorts below "abc" because its terminator
    // is less than 'c'.
    const Case cases[] = {
        {"serial", "serial,0x3f8", 6, 0}, {"ab", "b", 1, -1}, {"b", "ab", 1, 1},
        {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"ab", "ab", 10, 0},
        {"\x80", "\x7f", 1, 1}, // unsigned
        {"ab", "abc", 5, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str_compare_n(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
    // n = 0 reads neither string.
    EXPECT_EQ(str_compare_n(nullptr, nullptr, 0), 0);
}

TEST(StrLength, CountsBeforeTheNulUpToTheMaximum)
{
    EXPECT_EQ(str_length(""), 0u);
    EXPECT_EQ(str_length("abc"), 3u);
    struct Case { const char* s; size_t max; size_t expected; };
    const Case cases[] = {{"abc", 2, 2}, {"abc", 10, 3}, {"abc", 0, 0}, {"", 5, 0}, {"abc", 3, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(str_length_n(c.s, c.max), c.expected) << c.s << " max " << c.max;
    // The maximum bounds the read: no byte past it is touched.
    char unterminated[2] = {'x', 'y'};
    EXPECT_EQ(str_length_n(unterminated, 2), 2u);
}

TEST(StrFind, FindsTheFirstPlaceOrNull)
{
    struct Case { const char* hay; const char* needle; int offset; }; // -1: null
    // An empty needle matches at offset 0, even in an empty haystack. For "aab" in "aaab" the try
    // at offset 0 fails on its third byte, and the search has to resume at offset 1; skipping the
    // bytes already matched would miss the place.
    const Case cases[] = {
        {"a initrd=b", "initrd=", 2}, {"abc", "", 0}, {"ab", "abc", -1}, {"", "", 0},
        {"", "a", -1}, {"aaab", "aab", 1}, {"abcabc", "cab", 2}, {"abc", "abc", 0},
        {"abc", "bd", -1}, {"xyz", "z", 2},
    };
    for (const Case& c : cases) {
        char* r = str_find(c.hay, c.needle);
        if (c.offset < 0)
            EXPECT_EQ(r, nullptr) << c.hay << " / " << c.needle;
        else
            EXPECT_EQ(r, c.hay + c.offset) << c.hay << " / " << c.needle;
    }
}

TEST(MemCompare, SaysOnlyEqualOrNot)
{
    EXPECT_EQ(mem_compare("abc", "abc", 3), 0);
    EXPECT_EQ(mem_compare("abc", "abd", 3), 1);
    EXPECT_EQ(mem_compare("abd", "abc", 3), 1); // no ordering
    EXPECT_EQ(mem_compare("abX", "abY", 2), 0);
    // Both buffers agree up to the zero at index 1, so a routine that stopped there would answer
    // 0; the difference lies in the third byte.
    EXPECT_EQ(mem_compare("a\0b", "a\0c", 3), 1); // not a string compare
}

TEST(ParseDecimal, WrapsModulo2To32AndStopsAtTheFirstNonDigit)
{
    struct Case { const char* s; uint32_t expected; };
    // 4294967296 is 2^32, so it comes out as 0. Leading blanks and signs are not skipped: " 5" and
    // "-5" stop at their first character and give 0.
    const Case cases[] = {
        {"4294967296", 0}, {"4294967295", 0xffffffffu}, {"12ab", 12}, {"-5", 0}, {"", 0},
        {" 5", 0}, {"007", 7}, {"9600", 9600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_decimal(c.s), c.expected) << c.s;
}

TEST(ParseUnsigned, BasePrefixesDigitsAndStopPosition)
{
    struct Case { const char* s; unsigned base; uint64_t expected; int stop; }; // stop: offset
    // Base 0 takes 16 from "0x" only when a hex digit follows, otherwise 8 from a leading 0,
    // otherwise 10. So "0xg" in base 0 is an octal zero and stops on the x, while an explicit base
    // 16 steps over the prefix first and stops at offset 2. Text that starts with no valid digit,
    // such as "ff" in base 10, leaves the stop at offset 0.
    const Case cases[] = {
        {"0x3f8", 0, 0x3f8, 5}, {"0X1F", 0, 31, 4}, {"017", 0, 15, 3}, {"09", 0, 0, 1},
        {"0xg", 0, 0, 1}, {"9600", 0, 9600, 4}, {"", 0, 0, 0}, {"0x2f8", 16, 0x2f8, 5},
        {"2f8", 16, 0x2f8, 3}, {"0xg", 16, 0, 2}, {"0x10", 10, 0, 1},
        {"0x", 0, 0, 1}, {"0", 0, 0, 1}, {"115200n8", 0, 115200, 6}, {"ff", 10, 0, 0},
        {"zz", 36, 0, 0},                                  // letters above f are no digits
        {"18446744073709551616", 10, 0, 20},               // wraps modulo 2^64
        {"0xFFFFFFFFFFFFFFFF", 0, 0xffffffffffffffffull, 18},
        {"-1", 0, 0, 0}, {" 1", 0, 0, 0},
        {"777", 8, 0777, 3}, {"78", 8, 7, 1}, {"101", 2, 5, 3},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.s, &end, c.base), c.expected) << c.s << " base " << c.base;
        EXPECT_EQ(end, c.s + c.stop) << c.s << " base " << c.base;
        // The end pointer is optional, so each case runs again with null.
        EXPECT_EQ(parse_unsigned(c.s, nullptr, c.base), c.expected) << c.s;
    }
}

// Filled with a pattern so that bytes written outside the range show.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Seven is odd, so the bytes repeat only after 256 positions and a copy that is off by a few
    // bytes cannot look right.
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

TEST(MemCopy, CopiesExactlyNBytesAtAnyAlignment)
{
    for (size_t n : {0, 1, 7, 8, 9, 13, 16, 31, 64, 100}) {
        for (size_t shift : {0, 1, 3}) {
            // The copy lands 4 bytes into dst, which leaves 4 guard bytes before it and 12 after.
            // src has 8 spare bytes, so a shift of up to 3 stays inside.
            std::vector<uint8_t> src = pattern(n + 8, 1), dst = pattern(n + 16, 200);
            std::vector<uint8_t> want = dst;
            std::memcpy(want.data() + 4, src.data() + shift, n);
            EXPECT_EQ(mem_copy(dst.data() + 4, src.data() + shift, n), dst.data() + 4);
            EXPECT_EQ(dst, want) << "n=" << n << " shift=" << shift;
        }
    }
}

TEST(MemCopy, ForwardOverlapWithDestinationBelowSource)
{
    // The screen scroll's case: move everything down by one row.
    std::vector<uint8_t> buf = pattern(200, 3), want = buf;
    // The two 180-byte ranges share 160 bytes. mem_copy must read each source byte before a store
    // replaces it, which ascending order does; memmove supplies the expected result.
    std::memmove(want.data(), want.data() + 20, 180);
    mem_copy(buf.data(), buf.data() + 20, 180);
    EXPECT_EQ(buf, want);
}

TEST(MemMove, OverlapsEitherWayAndApartKeepTheSourceWhole)
{
    // Destination below, above (inside the source) and clear of it, with
    // lengths that leave single bytes before and after the 8-byte moves.
    for (size_t n : {0, 1, 7, 8, 9, 23, 64, 100}) {
        for (long shift : {-20L, -8L, -3L, -1L, 0L, 1L, 3L, 8L, 20L, 120L}) {
            std::vector<uint8_t> buf = pattern(400, 5), want = buf;
            // Starting at 130 in 400 bytes keeps the extremes inside: shift -20 begins at 110, and
            // shift 120 with n = 100 ends at 350. At n = 23 a shift of 20 overlaps by 3 bytes.
            uint8_t* from = buf.data() + 130;
            std::memmove(want.data() + 130 + shift, want.data() + 130, n);
            EXPECT_EQ(mem_move(from + shift, from, n), from + shift);
            EXPECT_EQ(buf, want) << "n=" << n << " shift=" << shift;
        }
    }
}

TEST(MemFill, StoresTheLowByteOnly)
{
    for (size_t n : {0, 1, 5, 8, 33}) {
        std::vector<uint8_t> buf = pattern(n + 4, 9), want = buf;
        std::memset(want.data() + 2, 0xab, n);
        EXPECT_EQ(mem_fill(buf.data() + 2, 0x12ab, n), buf.data() + 2);
        EXPECT_EQ(buf, want) << "n=" << n;
    }
}

TEST(SegCopyAndFill, CountsAreSixteenBit)
{
    for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 13u}) {
        std::vector<uint8_t> src = pattern(16, 1), dst = pattern(24, 90), want = dst;
        std::memcpy(want.data() + 2, src.data(), n);
        EXPECT_EQ(seg_copy(dst.data() + 2, src.data(), n), dst.data() + 2);
        EXPECT_EQ(dst, want) << "copy n=" << n;

        std::vector<uint8_t> f = pattern(24, 5), fwant = f;
        std::memset(fwant.data() + 1, 0x5a, n);
        seg_fill(f.data() + 1, 0x75a, n);
        EXPECT_EQ(f, fwant) << "fill n=" << n;
    }
    // Only the low 16 bits of a count are a count.
    std::vector<uint8_t> src = pattern(8, 1), dst = pattern(8, 50), want = dst;
    std::memcpy(want.data(), src.data(), 3);
    // 0x10003 has 3 in its low 16 bits, so three bytes move; the full count of 65539 would run far
    // past these 8-byte buffers.
    seg_copy(dst.data(), src.data(), 0x10003);
    EXPECT_EQ(dst, want);
}

TEST(FsSegmentCopies, ReachTheSegmentInFs)
{
    host::reset_far_memory();
    host::FarMemory& m = host::far_memory();
    // A real-mode segment is shifted left by 4, so FS = 0xb800 puts offset 0x100 at linear
    // 0xb8100, where the loop stores its bytes.
    set_fs(0xb800);
    for (uint32_t i = 0; i < 16; i++)
        m.write8(0xb8000 + 0x100 + i, (uint8_t)(0x40 + i));

    uint8_t got[11] = {};
    copy_from_fs_seg(got, 0x100, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(got[i], 0x40 + i);
    EXPECT_EQ(got[10], 0);

    const uint8_t out[7] = {1, 2, 3, 4, 5, 6, 7};
    copy_to_fs_seg(0x200, out, 7);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(m.read8(0xb8200 + i), out[i]);
    // The bytes on either side of 0xb8200 to 0xb8206 must still be 0, which shows that neither end
    // of the copy overruns.
    EXPECT_EQ(m.read8(0xb8207), 0);
    EXPECT_EQ(m.read8(0xb81ff), 0);
    EXPECT_EQ(read_fs(), 0xb800); // FS is the caller's
}

} // namespace
