/*
 * Reports a broken property on stderr, then aborts; also renders numbers as hex.
 */
#include "fuzz_support.h"

namespace fuzz {

void fail(const char* file, int line, const std::string& what)
{
    std::fprintf(stderr, "\n%s:%d: property failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string hex(uint64_t v)
{
    // At most 19 bytes are used: 0x, 16 digits and the NUL.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

} // namespace fuzz
