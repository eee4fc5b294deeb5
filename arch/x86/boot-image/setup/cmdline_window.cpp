// Where the setup program finds the command line and how it reads it: the
// address from its own boot-parameters page, reachable only below 1 MiB,
// read through FS set to address >> 4 so that DS keeps the program's own
// data (the name and the buffer). FS is put back afterwards.
#include "cmdline.h"
#include "hw/far.h"
#include "setup.h"

namespace {
constexpr uint32_t REAL_MODE_LIMIT = 0x100000;
uint16_t saved_fs;
} // namespace

int boot_cmdline(linear_address* line)
{
    uint32_t address = boot_params.hdr.cmd_line_ptr;
    if (address >= REAL_MODE_LIMIT)
        return -1;
    *line = address;
    return 0;
}

uint32_t cmdline_window_open(linear_address line)
{
    saved_fs = read_fs();
    set_fs((uint16_t)(line >> 4));
    return (uint32_t)(line & 15);
}

uint8_t cmdline_window_byte(uint32_t offset) { return rdfs8((uint16_t)offset); }

void cmdline_window_close(void) { set_fs(saved_fs); }
