// Copy and fill in the setup program's segments. Offsets and counts are
// 16-bit (only their low 16 bits count); DS = ES = the setup segment, so a
// pointer to one of the program's objects is its offset. The FS variants
// reach the segment the caller has put in FS.
#pragma once
#include <stdint.h>

// n bytes forward from src to dst: n / 4 moves of 4 bytes, then single
// bytes. Returns dst.
void* seg_copy(void* dst, const void* src, uint32_t n);

// The low byte of value into n bytes (4 at a time, then single bytes).
void seg_fill(void* start, int value, uint32_t n);

// n bytes from FS:src to dst in the setup segment.
void copy_from_fs_seg(void* dst, uint32_t src, uint32_t n);

// n bytes from src in the setup segment to FS:dst.
void copy_to_fs_seg(uint32_t dst, const void* src, uint32_t n);
