// The gzip reader: header rules, the inflater's results, the heap's use.
#include <gtest/gtest.h>

#include <zlib.h>

#include "support.h"

namespace {

std::vector<uint8_t> sample()
{
    // 100000 bytes are a little more than three of deflate's 32 KiB windows, so back-references
    // have to work well past the first window.
    return test::code_like(100000, 7);
}

// Unpacks member into a buffer of room bytes; returns the fatal message or "".
std::string unpack(const std::vector<uint8_t>& member, std::vector<uint8_t>& out, size_t room,
                   uint32_t heap_size = BOOT_HEAP_SIZE)
{
    // The heap must be set up before the reader runs and is made anew for each call, so blocks
    // left by a case that stopped halfway cannot affect the next one.
    test::Heap heap(heap_size);
    // The 16 bytes past room are filled with 0xee, so a caller can look at out[room] without
    // leaving the vector and tell whether the reader wrote there.
    out.assign(room + 16, 0xee);
    return test::fatal_message([&] { gzip_unpack(member.data(), member.size(), out.data(), room); });
}

TEST(GzipUnpack, InflatesMembersWhateverOptionalFieldsTheHeaderCarries)
{
    const std::vector<uint8_t> data = sample();
    struct Case {
        const char* what;
        // A non-zero crc_xor spoils only the trailer's checksum. That row still expects "", so a
        // CRC mismatch is not a fatal stop for this reader.
        test::GzipOptions options;
    } cases[] = {
        {"plain", {}},
        {"file name", {"vmovrin.bin", "", {}, false, 0}},
        {"extra field", {"", "", {1, 2, 3, 4, 5}, false, 0}},
        {"comment", {"", "built today", {}, false, 0}},
        {"header crc", {"", "", {}, true, 0}},
        {"all of them", {"k", "c", {9}, true, 0}},
        {"wrong trailer crc", {"", "", {}, false, 0xdeadbeef}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(unpack(test::gzip(data, c.options), out, data.size()), "") << c.what;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << c.what;
        // Nothing past the output's room is written.
        EXPECT_EQ(out[data.size()], 0xee) << c.what;
    }
}

TEST(GzipUnpack, RefusesBadInputWithItsMessage)
{
    const std::vector<uint8_t> data = sample();
    const std::vector<uint8_t> good = test::gzip(data);
    // Takes a copy of the valid member and changes it, so each row differs from good input in one
    // respect and its message can have no other cause.
    auto with = [&](auto change) {
        std::vector<uint8_t> m = good;
        change(m);
        return m;
    };
    // The fixed header takes bytes 0 to 9 and the name starts at 10. Cut to 14 bytes, it ends
    // after "kern" with no zero byte.
    std::vector<uint8_t> named = test::gzip(data, {"kernel", "", {}, false, 0});
    // The edits count on a member without optional fields, whose deflate data starts at byte 10.
    // Setting flag 0x04 turns bytes 10 and 11 into an extra-field length of 0xffff; setting both
    // bits of 0x06 in byte 10 gives block type 3, which deflate reserves. The last two rows show
    // that room must equal the unpacked size exactly: one byte less or more is an error.
    struct Case {
        const char* what;
        std::vector<uint8_t> member;
        size_t room;
        const char* message;
    } cases[] = {
        {"nine bytes", std::vector<uint8_t>(good.begin(), good.begin() + 9), data.size(), "Not a gzip file"},
        {"wrong magic", with([](auto& m) { m[1] = 0x8c; }), data.size(), "Not a gzip file"},
        {"not deflate", with([](auto& m) { m[2] = 7; }), data.size(), "Not a gzip file"},
        {"name runs to the end", std::vector<uint8_t>(named.begin(), named.begin() + 14), data.size(),
         "header error"},
        {"extra field longer than the input", with([](auto& m) { m[3] = 0x04; m[10] = 0xff; m[11] = 0xff; }),
         data.size(), "header error"},
        {"cut inside the deflate data", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
         data.size(), "read error"},
        {"corrupt block type", with([](auto& m) { m[10] |= 0x06; }), data.size(), "uncompression error"},
        {"more output than room", good, data.size() - 1, "uncompression error"},
        {"stream ends short of the room", good, data.size() + 1, "uncompression error"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(unpack(c.member, out, c.room), c.message) << c.what;
    }
}

TEST(GzipUnpack, WithoutInputSizeOrInputTheRefillDecides)
{
    const std::vector<uint8_t> good = test::gzip(sample());
    // Sixteen bytes are enough, since both calls stop at the header check, before any output.
    std::vector<uint8_t> out(16);
    {
        test::Heap heap;
        EXPECT_EQ(test::fatal_message([&] { gzip_unpack(good.data(), 0, out.data(), out.size()); }),
                  "Not a gzip file");
    }
    {
        test::Heap heap;
        EXPECT_EQ(test::fatal_message([&] { gzip_unpack(nullptr, good.size(), out.data(), out.size()); }),
                  "Not a gzip file");
    }
    EXPECT_LT(no_more_input(out.data(), out.size()), 0);
}

TEST(GzipUnpack, RunningOutOfHeapNamesWhatWasMissing)
{
    const std::vector<uint8_t> good = test::gzip(sample());
    std::vector<uint8_t> out(16);
    // A boot heap request that would end exactly at the heap's end fails, so a heap as large as
    // the wanted block is just too small for it. The rows follow the order of allocation: the
    // input buffer is wanted only when no input is given, then z_stream, then the workspace.
    struct Case {
        const uint8_t* input;
        uint32_t heap_size;
        const char* message;
    } cases[] = {
        {nullptr, INPUT_BUFFER_SIZE, "Out of memory while allocating input buffer"},
        {good.data(), (uint32_t)sizeof(z_stream), "Out of memory while allocating z_stream"},
        {good.data(), 1024, "Out of memory while allocating workspace"},
    };
    for (const Case& c : cases) {
        test::Heap heap(c.heap_size);
        EXPECT_EQ(test::fatal_message([&] { gzip_unpack(c.input, good.size(), out.data(), out.size()); }),
                  c.message);
    }
    // With a heap of the default size, the null output is the only thing left to fail.
    test::Heap heap;
    EXPECT_EQ(test::fatal_message([&] { gzip_unpack(good.data(), good.size(), nullptr, 16); }),
              "Out of memory while allocating output buffer");
}

TEST(GzipUnpack, LeavesTheHeapEmptyAndFitsInIt)
{
    const std::vector<uint8_t> data = sample();
    const std::vector<uint8_t> member = test::gzip(data);
    test::Heap heap;
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(test::fatal_message([&] { gzip_unpack(member.data(), member.size(), out.data(), out.size()); }),
              "");
    // The heap starts over only once every block handed out has been released. A single block
    // still held would place this one further along.
    EXPECT_EQ(heap_alloc(4), heap.start());
}

TEST(GzipUnpack, InflatesInPlaceBehindItsReadPosition)
{
    // The input at the end of the buffer, the output from its start, as in
    // the image's copy: the margin is what the builder keeps.
    const std::vector<uint8_t> data = test::code_like(1 << 20, 11);
    const std::vector<uint8_t> member = test::gzip(data);
    const size_t margin = 0x10000;
    std::vector<uint8_t> buffer(data.size() + margin);
    // The member's last byte is the buffer's last byte. Output grows from the front over input
    // already read, so the write position must never pass the read position; the margin of 64 KiB
    // keeps them apart.
    uint8_t* input = buffer.data() + buffer.size() - member.size();
    std::copy(member.begin(), member.end(), input);
    test::Heap heap;
    ASSERT_EQ(test::fatal_message([&] { gzip_unpack(input, member.size(), buffer.data(), data.size()); }), "");
    // The comparison needs the separate copy in data, because unpacking may overwrite the packed
    // input.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

} // namespace
