// Where a test puts a command line, per build: flat memory for the
// decompressor, the fake far memory below 1 MiB for the setup.
#pragma once
#include <string>

#include "cmdline.h"

namespace line {
// Fresh memory; every byte around a placed line is 'Z' (not a NUL), so a
// search that reads past the window's end sees more text.
void reset();
// Copies bytes (and a NUL unless terminate is false) to an address with
// address % 16 == remainder; returns the address.
linear_address place(const std::string& bytes, unsigned remainder = 0, bool terminate = true);
// Makes address the boot-parameters page's command line.
void set_boot_line(linear_address address);
} // namespace line
