// Where the running protected-mode image ends: the linker script's
// _image_mem_end (end of the page-table area, the last memory the image owns).
// The address is taken relative to the instruction pointer, so it names the
// copy of the image that is running.
#pragma once
#include <stdint.h>

extern "C" char _image_mem_end[] __attribute__((visibility("hidden")));

static inline uint64_t image_memory_end(void)
{
    return (uint64_t)(uintptr_t)_image_mem_end;
}
