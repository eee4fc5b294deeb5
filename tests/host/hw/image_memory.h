// Host stand-in for the image's extent: a test sets where "the image" starts,
// how many of its bytes a loader placed, where it ends and where its own page
// tables are.
#pragma once
#include <stdint.h>

namespace host {
inline uint64_t image_start_value = 0;
inline uint64_t image_copy_length_value = 0;
inline uint64_t image_memory_end_value = 0;
inline uint64_t image_page_tables_value = 0;
} // namespace host

static inline uint64_t image_start(void)
{
    return host::image_start_value;
}

static inline uint64_t image_copy_length(void)
{
    return host::image_copy_length_value;
}

static inline uint64_t image_memory_end(void)
{
    return host::image_memory_end_value;
}

static inline uint64_t image_page_tables(void)
{
    return host::image_page_tables_value;
}
