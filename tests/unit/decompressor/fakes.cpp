/*
 * Supplies what the decompressor tests need around the code under test: memory at fixed addresses,
 * a boot heap, gzip members, compressible data, and replacements for the console and the address
 * randomiser. The replacements record their calls and text in the globals of namespace test, which
 * the tests then compare. Data flows the other way through chosen_address, which a test sets
 * before a run to steer choose_load_address. These globals are shared by all tests in the program,
 * and reset clears only the recorded text and calls, not the chosen values.
 */
#include "support.h"

#include <string.h>
#include <sys/mman.h>
#include <zlib.h>

#include <stdexcept>

#include "load_address.h"

namespace test {
std::string console;
uint64_t chosen_address;
uint64_t chosen_image_size;
uint64_t chosen_default;
std::vector<std::string> calls;
std::vector<std::string> writes;

void reset()
{
    console.clear();
    calls.clear();
    writes.clear();
}

LowMemory::LowMemory(uint64_t address, uint64_t size) : size_(size)
{
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. Kernels that do not know
    // the flag treat the address as a hint and may map elsewhere, so the result is compared and a
    // misplaced mapping is released.
    void* p = mmap((void*)address, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || (uint64_t)p != address) {
        if (p != MAP_FAILED)
            munmap(p, size);
        return;
    }
    base_ = (uint8_t*)p;
}

LowMemory::~LowMemory()
{
    if (base_)
        munmap(base_, size_);
}

// The global heap bounds point into this object's buffer, so it must outlive every allocation made
// from the heap.
Heap::Heap(uint32_t size) : bytes_(size)
{
    boot_heap_start = bytes_.data();
    boot_heap_end = bytes_.data() + size;
    heap_reset();
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, const GzipOptions& o)
{
    // The fixed ten-byte header: magic, method 8 (deflate), flags, four bytes of time, extra flags
    // and system. The optional fields below must follow in this order, and each sets its bit in
    // out[3].
    std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    if (!o.extra.empty()) {
        out[3] |= 0x04;
        out.push_back((uint8_t)o.extra.size());
        out.push_back((uint8_t)(o.extra.size() >> 8));
        out.insert(out.end(), o.extra.begin(), o.extra.end());
    }
    if (!o.name.empty()) {
        out[3] |= 0x08;
        out.insert(out.end(), o.name.begin(), o.name.end());
        out.push_back(0);
    }
    if (!o.comment.empty()) {
        out[3] |= 0x10;
        out.insert(out.end(), o.comment.begin(), o.comment.end());
        out.push_back(0);
    }
    if (o.header_crc) {
        // The flag is set before the checksum is taken because the checksum covers the header's
        // flag byte as well. Only its low 16 bits are stored.
        out[3] |= 0x02;
        uint32_t crc = (uint32_t)crc32(0, out.data(), (uInt)out.size());
        out.push_back((uint8_t)crc);
        out.push_back((uint8_t)(crc >> 8));
    }

    z_stream s{};
    // Negative window bits ask for raw deflate data without zlib's own header and trailer, since
    // the gzip framing is written by hand here.
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // A buffer of deflateBound bytes lets one call with Z_FINISH complete the stream, so no output
    // loop is needed.
    std::vector<uint8_t> packed(deflateBound(&s, data.size()));
    s.next_in = (Bytef*)data.data();
    s.avail_in = (uInt)data.size();
    s.next_out = packed.data();
    s.avail_out = (uInt)packed.size();
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    packed.resize(s.total_out);
    deflateEnd(&s);
    out.insert(out.end(), packed.begin(), packed.end());

    // A non-zero crc_xor produces a member whose data is intact but whose stored checksum is
    // wrong.
    uint32_t crc = (uint32_t)crc32(0, data.data(), (uInt)data.size()) ^ o.crc_xor;
    uint32_t size = (uint32_t)data.size();
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(crc >> (8 * i)));
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(size >> (8 * i)));
    return out;
}

std::vector<uint8_t> code_like(size_t size, uint32_t seed)
{
    static const uint8_t snippets[][8] = {
        {0x48, 0x89, 0xe5, 0x41, 0x57, 0x41, 0x56, 0x53}, {0x48, 0x8b, 0x45, 0xf8, 0x48, 0x01, 0xc2, 0x90},
        {0xe8, 0x00, 0x00, 0x00, 0x00, 0x85, 0xc0, 0x75}, {0x5b, 0x41, 0x5e, 0x41, 0x5f, 0x5d, 0xc3, 0xcc},
        {0x0f, 0x1f, 0x44, 0x00, 0x00, 0x66, 0x90, 0x31}, {0x48, 0xc7, 0xc0, 0x01, 0x00, 0x00, 0x00, 0xeb},
    };
    std::vector<uint8_t> out;
    out.reserve(size);
    // A xorshift generator stays at zero forever once its state is zero; the or prevents that for
    // seed 0. It also means that seeds 2 and 3 give the same data.
    uint32_t x = seed | 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint8_t* s = snippets[x % 6];
        out.insert(out.end(), s, s + 8);
        // About one snippet in four is followed by four varying bytes, which break up the
        // repetition so the data does not compress to almost nothing.
        if ((x >> 8) % 4 == 0) // an immediate or displacement
            for (int i = 0; i < 4; i++)
                out.push_back((uint8_t)(x >> (8 * i)));
    }
    // The last round may overshoot by up to 11 bytes, so the result is cut to the exact size.
    out.resize(size);
    return out;
}

} // namespace test

// ---- stand-ins for the decompressor's neighbours (the console, the randomiser) ----
void console_screen_setup(const struct boot_params*)
{
    test::calls.push_back("console_screen_setup");
}

void boot_console_init(void)
{
    test::calls.push_back("boot_console_init");
}

void console_write(const char* s)
{
    // console joins all the text, while writes keeps each call separate so that a test can also
    // see how the output was divided.
    test::console += s;
    test::writes.push_back(s);
}

uint64_t choose_load_address(struct boot_params*, const uint8_t*, uint64_t, uint64_t output,
                             uint64_t image_size)
{
    test::chosen_image_size = image_size;
    test::chosen_default = output;
    // Zero stands for "no move", so a test cannot make the randomiser answer address 0 this way;
    // it has to pass 0 as the default output instead.
    return test::chosen_address ? test::chosen_address : output;
}
