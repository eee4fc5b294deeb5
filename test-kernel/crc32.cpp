/*
 * Computes the reflected CRC-32 bytewise, from a table built on the first call.
 */
#include "tk_crc32.h"

namespace {
uint32_t table[256];
bool table_ready;

void make_table()
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    table_ready = true;
}
} // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t len)
{
    if (!table_ready)
        make_table();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Undoes an earlier call's final inversion, so passing its result back continues the checksum;
    // start from 0.
    crc = ~crc;
    for (size_t i = 0; i < len; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}
