// CRC-32 as zlib and gzip compute it: reflected polynomial 0xedb88320,
// initial value and final complement 0xffffffff.
#pragma once
#include <stddef.h>
#include <stdint.h>

uint32_t crc32_update(uint32_t crc, const void* data, size_t len); // start with crc 0
