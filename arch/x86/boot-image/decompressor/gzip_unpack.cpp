// The gzip reader: checks the member header (RFC 1952) itself and hands the
// raw deflate data to zlib's inflater, whose memory comes from the boot heap.
// The whole output lies in one buffer and is produced in one pass, so
// back-references are read from the output itself.
#include "decompressor.h"

#include <zlib.h>

namespace {

const char msg_no_output[]   = "Out of memory while allocating output buffer";
const char msg_no_input[]    = "Out of memory while allocating input buffer";
const char msg_no_stream[]   = "Out of memory while allocating z_stream";
const char msg_no_state[]    = "Out of memory while allocating workspace";
const char msg_not_gzip[]    = "Not a gzip file";
const char msg_header[]      = "header error";
const char msg_read[]        = "read error";
const char msg_uncompress[]  = "uncompression error";

constexpr uint8_t GZIP_ID1      = 0x1f;
constexpr uint8_t GZIP_ID2      = 0x8b;
constexpr uint8_t GZIP_DEFLATE  = 8;
constexpr uint8_t GZIP_FHCRC    = 0x02;
constexpr uint8_t GZIP_FEXTRA   = 0x04;
constexpr uint8_t GZIP_FNAME    = 0x08;
constexpr uint8_t GZIP_FCOMMENT = 0x10;
constexpr int64_t GZIP_HEADER   = 10;
constexpr int RAW_DEFLATE_BITS  = -15;
// zlib counts its buffers in 32 bits; longer ones are offered in pieces.
constexpr uint64_t ZLIB_CHUNK   = 0xffffffffu;

voidpf heap_zalloc(voidpf opaque, uInt items, uInt size)
{
    (void)opaque;
    uint64_t bytes = (uint64_t)items * size;
    if (bytes > 0x7fffffff)
        return Z_NULL;
    return heap_alloc((int32_t)bytes);
}

void heap_zfree(voidpf opaque, voidpf block)
{
    (void)opaque;
    heap_free(block);
}

// The optional header fields, read with the input's end in sight: running
// past it is a "header error".
struct header_reader {
    const uint8_t* next;
    uint64_t left;

    uint8_t byte()
    {
        if (left == 0)
            fatal_error(msg_header);
        left--;
        return *next++;
    }
    void skip(uint64_t n)
    {
        if (n > left)
            fatal_error(msg_header);
        next += n;
        left -= n;
    }
    void skip_string()
    {
        while (byte() != 0) {
        }
    }
};

uInt chunk(uint64_t n)
{
    return (uInt)(n < ZLIB_CHUNK ? n : ZLIB_CHUNK);
}

} // namespace

// The whole payload is given at once: there is never more to read.
int64_t no_more_input(void* buffer, uint64_t capacity)
{
    (void)buffer;
    (void)capacity;
    return -1;
}

void gzip_unpack(const uint8_t* input, uint64_t input_size, uint8_t* output, uint64_t output_len)
{
    if (!output)
        fatal_error(msg_no_output);

    uint8_t* own_buffer = nullptr;
    const uint8_t* buffer = input;
    if (!input) {
        own_buffer = (uint8_t*)heap_alloc(INPUT_BUFFER_SIZE);
        if (!own_buffer)
            fatal_error(msg_no_input);
        buffer = own_buffer;
        input_size = 0;
    }

    z_stream* strm = (z_stream*)heap_alloc(sizeof(z_stream));
    if (!strm)
        fatal_error(msg_no_stream);
    __builtin_memset(strm, 0, sizeof(*strm));
    strm->zalloc = heap_zalloc;
    strm->zfree = heap_zfree;
    // inflateInit2 takes the inflater's state from the heap.
    if (inflateInit2(strm, RAW_DEFLATE_BITS) != Z_OK)
        fatal_error(msg_no_state);

    int64_t length = (int64_t)input_size;
    if (input_size == 0)
        length = no_more_input((void*)buffer, INPUT_BUFFER_SIZE);

    if (length < GZIP_HEADER || buffer[0] != GZIP_ID1 || buffer[1] != GZIP_ID2 ||
        buffer[2] != GZIP_DEFLATE)
        fatal_error(msg_not_gzip);

    // Bytes 4-9 (time, extra flags, system) are not needed. The optional
    // fields the flags announce are skipped, so a member from any gzip
    // writer reaches the inflater at its first deflate byte.
    header_reader header{buffer + GZIP_HEADER, (uint64_t)(length - GZIP_HEADER)};
    uint8_t flags = buffer[3];
    if (flags & GZIP_FEXTRA) {
        uint8_t lo = header.byte(), hi = header.byte();
        header.skip((uint16_t)(lo | hi << 8));
    }
    if (flags & GZIP_FNAME)
        header.skip_string();
    if (flags & GZIP_FCOMMENT)
        header.skip_string();
    if (flags & GZIP_FHCRC)
        header.skip(2);
    const uint8_t* next = header.next;
    uint64_t left = header.left;

    strm->next_in = (Bytef*)next;
    strm->avail_in = chunk(left);
    left -= strm->avail_in;
    strm->next_out = output;
    strm->avail_out = chunk(output_len);

    int result = Z_OK;
    while (result == Z_OK) {
        if (strm->avail_in == 0) {
            if (left > 0) {
                strm->avail_in = chunk(left);
                left -= strm->avail_in;
            } else {
                int64_t got = no_more_input((void*)buffer, INPUT_BUFFER_SIZE);
                if (got < 0)
                    fatal_error(msg_read);
                strm->next_in = (Bytef*)buffer;
                strm->avail_in = chunk((uint64_t)got);
            }
        }
        result = inflate(strm, Z_NO_FLUSH);
    }
    // A stream that ends short of the payload's length would leave the
    // relocation lists to be read from stale memory.
    if (result != Z_STREAM_END || strm->total_out != output_len)
        fatal_error(msg_uncompress);

    // inflateEnd releases the state and the history it kept.
    inflateEnd(strm);
    heap_free(strm);
    if (own_buffer)
        heap_free(own_buffer);
}
