// Reading physical memory from the test kernel. Below 4 GiB the early
// page tables map it one to one; above, the target version maps the
// gigabytes it needs. Host tests supply their own.
#pragma once
#include <stdint.h>

// A pointer through which [addr, addr + len) can be read, or nullptr when
// that range cannot be mapped.
const void* tk_phys(uint64_t addr, uint64_t len);
