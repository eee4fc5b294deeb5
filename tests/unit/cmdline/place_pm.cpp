// The decompressor's build: lines in flat host memory, the page through
// boot_params_ptr with the 64-bit address split over both fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot_params.h"
#include "decompressor.h"
#include "line_place.h"

struct boot_params* boot_params_ptr;
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace {
std::vector<uint8_t> memory(0x30000);
struct boot_params page;
} // namespace

namespace line {
void reset()
{
    std::memset(memory.data(), 'Z', memory.size());
    page = {};
    boot_params_ptr = &page;
}

linear_address place(const std::string& bytes, unsigned remainder, bool terminate)
{
    uintptr_t base = ((uintptr_t)memory.data() + 0x100 + 15) & ~(uintptr_t)15;
    uint8_t* p = (uint8_t*)base + remainder;
    std::memcpy(p, bytes.data(), bytes.size());
    if (terminate)
        p[bytes.size()] = 0;
    return (linear_address)p;
}

void set_boot_line(linear_address address)
{
    page.hdr.cmd_line_ptr = (uint32_t)address;
    page.ext_cmd_line_ptr = (uint32_t)((uint64_t)address >> 32);
}
} // namespace line
