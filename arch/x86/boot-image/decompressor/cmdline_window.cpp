// Where the decompressor finds the command line and how it reads it: the
// 64-bit address (ext_cmd_line_ptr << 32 | cmd_line_ptr) of the page the
// driver stored, read flat through the same 64 KiB window as the setup's.
#include "cmdline.h"
#include "decompressor.h"

namespace {
const volatile uint8_t* window;
} // namespace

int boot_cmdline(linear_address* line)
{
    *line = boot_params_ptr ? (linear_address)boot_cmdline_address(boot_params_ptr) : 0;
    return 0;
}

uint32_t cmdline_window_open(linear_address line)
{
    window = (const volatile uint8_t*)(line & ~(linear_address)15);
    return (uint32_t)(line & 15);
}

uint8_t cmdline_window_byte(uint32_t offset) { return window[offset]; }

void cmdline_window_close(void) { window = nullptr; }
