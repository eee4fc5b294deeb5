// What the EFI test loader computes from firmware data: its options as
// ASCII, and where in the memory map the fragmenting pages go.
#pragma once

#include <stdint.h>

// The load options (UTF-16 units, size_bytes bytes: an odd last byte is
// ignored) as ASCII in out: the units up to the first zero, each above 0x7e
// or below 0x20 written as '?' (tabs and line ends as spaces). Returns the
// length, or -1 when it does not fit in cap - 1 bytes (out always ends in a
// NUL).
int load_options_ascii(const uint16_t* units, uint32_t size_bytes, char* out, uint32_t cap);

// The highest start, a multiple of 4 KiB, of a run of `pages` pages that lies
// wholly inside one EfiConventionalMemory descriptor of the map (map_size
// bytes, descriptors desc_size bytes apart), at or above floor, with its end
// at or below ceiling, and outside [avoid, avoid_end). 0 when none fits.
uint64_t pick_free_run(const uint8_t* map, uint64_t map_size, uint64_t desc_size, uint64_t pages, uint64_t floor,
                       uint64_t ceiling, uint64_t avoid, uint64_t avoid_end);
