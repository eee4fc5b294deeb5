// Host stand-in for the image's extent: a test sets where "the image" ends.
#pragma once
#include <stdint.h>

namespace host {
inline uint64_t image_memory_end_value = 0;
} // namespace host

static inline uint64_t image_memory_end(void)
{
    return host::image_memory_end_value;
}
