// The decompressor's gzip reader and inflate driver (gzip_unpack) over
// fuzzed members into a small output region, against the header rules and
// the system zlib inflating the same deflate data on its own.
//
// The output region and the boot heap are heap blocks of exactly their
// sizes, so a byte written outside them is a sanitizer report. With the
// full 64 KiB heap the outcome must match the reference: the same bytes on
// success, the same header refusals, and "read error" or "uncompression
// error" when the deflate data does not give exactly the region's bytes.
// With a smaller heap only the output's bounds and the messages are checked.
//
// Input: the region's length (16 bits), a byte whose low bit takes a smaller
// heap and whose next bit passes no input at all, the heap size when smaller,
// then the member.
#include <zlib.h>

#include <cstring>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "support.h"

namespace {

const std::set<std::string> messages = {
    "Out of memory while allocating input buffer", "Out of memory while allocating z_stream",
    "Out of memory while allocating workspace",    "Not a gzip file",
    "header error",                                "read error",
    "uncompression error",
};

struct Outcome {
    std::string header_refusal; // "Not a gzip file", "header error" or ""
    bool ok = false;
    std::vector<uint8_t> bytes;
};

// RFC 1952 header with the optional fields skipped, then raw deflate that
// must fill the region exactly.
Outcome reference(const std::vector<uint8_t>& m, size_t room)
{
    Outcome r;
    if (m.size() < 10 || m[0] != 0x1f || m[1] != 0x8b || m[2] != 8) {
        r.header_refusal = "Not a gzip file";
        return r;
    }
    size_t pos = 10;
    const uint8_t flags = m[3];
    auto need = [&](size_t n) {
        if (m.size() - pos < n) {
            r.header_refusal = "header error";
            return false;
        }
        return true;
    };
    auto skip_string = [&]() {
        for (;;) {
            if (!need(1))
                return false;
            if (m[pos++] == 0)
                return true;
        }
    };
    if (flags & 0x04) {
        if (!need(2))
            return r;
        size_t xlen = m[pos] | m[pos + 1] << 8;
        pos += 2;
        if (!need(xlen))
            return r;
        pos += xlen;
    }
    if ((flags & 0x08) && !skip_string())
        return r;
    if ((flags & 0x10) && !skip_string())
        return r;
    if ((flags & 0x02)) {
        if (!need(2))
            return r;
        pos += 2;
    }

    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK)
        fuzz::fail(__FILE__, __LINE__, "inflateInit2 of the reference");
    r.bytes.assign(room + 1, 0); // one byte more shows a stream that runs on
    s.next_in = (Bytef*)m.data() + pos;
    s.avail_in = (uInt)(m.size() - pos);
    s.next_out = r.bytes.data();
    s.avail_out = (uInt)r.bytes.size();
    int rc;
    do
        rc = inflate(&s, Z_NO_FLUSH);
    while (rc == Z_OK);
    r.ok = rc == Z_STREAM_END && s.total_out == room;
    r.bytes.resize(s.total_out < room ? s.total_out : room);
    inflateEnd(&s);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const size_t room = in.u16();
    const uint8_t mode = in.u8();
    const bool small_heap = mode & 1, no_input = mode & 2;
    const uint32_t heap_size = small_heap ? 256 + in.u16() % BOOT_HEAP_SIZE : (uint32_t)BOOT_HEAP_SIZE;
    const std::vector<uint8_t> member = in.rest();

    std::vector<uint8_t> input_block = member; // exactly the member's bytes
    uint8_t* region = new uint8_t[room ? room : 1];
    uint8_t* output = room ? region : region + 1;
    std::memset(region, 0xee, room ? room : 1);

    test::Heap heap(heap_size);
    std::string message = test::fatal_message([&] {
        gzip_unpack(no_input ? nullptr : input_block.data(), no_input ? 0 : input_block.size(), output, room);
    });

    FUZZ_CHECK(message.empty() || messages.count(message), "message \"" + message + "\"");
    if (message.empty()) {
        // The heap is empty again: the next block starts at its first byte.
        void* b = heap_alloc(1);
        FUZZ_CHECK(b == heap.start(), "the heap was not released");
        heap_free(b);
    }

    if (!small_heap) {
        const Outcome want = no_input ? Outcome{"Not a gzip file", false, {}} : reference(member, room);
        if (!want.header_refusal.empty()) {
            FUZZ_CHECK(message == want.header_refusal, "\"" + message + "\", want \"" + want.header_refusal + "\"");
        } else if (want.ok) {
            FUZZ_CHECK(message.empty(), "refused with \"" + message + "\"; zlib inflates the member");
            FUZZ_CHECK(std::memcmp(output, want.bytes.data(), room) == 0, "the output differs from zlib's");
        } else {
            FUZZ_CHECK(message == "read error" || message == "uncompression error",
                       "\"" + message + "\" for deflate data that does not fill the region exactly");
        }
    }
    delete[] region;
    return 0;
}
