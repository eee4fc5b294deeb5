// Where the running protected-mode image ends: the linker script's
// _image_mem_end (end of the page-table area, the last memory the image owns),
// and where its own page tables (boot_page_tables, the 32-bit entry's identity
// map) begin. The addresses are taken relative to the instruction pointer, so
// they name the copy of the image that is running.
#pragma once
#include <stdint.h>

extern "C" char _image_mem_end[] __attribute__((visibility("hidden")));
extern "C" char boot_page_tables[] __attribute__((visibility("hidden")));

static inline uint64_t image_memory_end(void)
{
    return (uint64_t)(uintptr_t)_image_mem_end;
}

static inline uint64_t image_page_tables(void)
{
    return (uint64_t)(uintptr_t)boot_page_tables;
}
