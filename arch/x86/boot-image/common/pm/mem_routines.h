// The protected-mode part's copy and fill, on flat 64-bit addresses (the
// decompressor and the EFI stub share them). The string and number routines
// both programs carry are in common/routines.h.
#pragma once
#include <stddef.h>

#include "routines.h"

// Copies n bytes forward: n / 8 moves of 8 bytes, then n mod 8 single
// bytes. Overlapping ranges only when destination lies below source.
// Returns destination.
void* mem_copy(void* destination, const void* source, size_t n);

// Copies n bytes between ranges that may overlap either way: forward as
// mem_copy when destination lies below source or the ranges are apart,
// else backward from the end (n mod 8 single bytes, then moves of 8 bytes).
// Returns destination.
void* mem_move(void* destination, const void* source, size_t n);

// Stores the low byte of value into n bytes, one at a time. Returns start.
void* mem_fill(void* start, int value, size_t n);
