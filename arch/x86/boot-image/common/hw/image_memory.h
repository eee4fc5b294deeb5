// Where the running protected-mode image lies: its first byte (image offset
// 0, boot32_entry, which pm.ld asserts), the end of the bytes a loader places
// (_copy_end: everything after it the entry code prepares itself), the end
// of the memory it owns (_image_mem_end, end of the page-table area) and
// where its own page tables (boot_page_tables, the 32-bit entry's identity
// map) begin. Addresses are taken relative to the instruction pointer, so
// they name the copy of the image that is running, wherever that is (also
// above 4 GiB). Host tests put a stand-in of the same name first on the
// include path.
#pragma once
#include <stdint.h>

#ifndef OVRIN_PM
#error "hw/image_memory.h is the machine's: a host build must find tests/host/hw first"
#endif

extern "C" char boot32_entry[] __attribute__((visibility("hidden")));
extern "C" char _copy_end[] __attribute__((visibility("hidden")));
extern "C" char _image_mem_end[] __attribute__((visibility("hidden")));
extern "C" char boot_page_tables[] __attribute__((visibility("hidden")));

static inline uint64_t image_start(void)
{
    return (uint64_t)(uintptr_t)boot32_entry;
}

// Bytes from image offset 0 that the entry code relies on finding in place.
static inline uint64_t image_copy_length(void)
{
    return (uint64_t)(_copy_end - boot32_entry);
}

static inline uint64_t image_memory_end(void)
{
    return (uint64_t)(uintptr_t)_image_mem_end;
}

static inline uint64_t image_page_tables(void)
{
    return (uint64_t)(uintptr_t)boot_page_tables;
}
