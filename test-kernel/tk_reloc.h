// Whether the boot image relocated the test kernel as it had to: every field
// of its relocation lists against the link-time value the relocation table
// holds, plus the delta the kernel derives from where it was placed, and the
// deliberate references by what they mean. The logic, apart from the
// machine: host tests drive it with a fake memory.
#pragma once
#include <stdint.h>

#include "boot_params.h"

struct tk_reloc_fault {
    const char* kind = nullptr; // see tk_report.h, reloc=
    uint64_t address = 0;       // the field, at the address it runs at
    uint64_t got = 0, want = 0;
};

// One set of deliberate references, checked for a relocation by `delta`
// (0: none). Returns false and fills *fault when one disagrees.
using tk_reference_check = bool (*)(uint64_t delta, tk_reloc_fault* fault);

struct tk_reloc_facts {
    uint64_t load = 0;       // physical address of kernel_entry_64
    uint64_t virt_shift = 0; // virtual address it runs at, less the linked one
    uint64_t head_delta = 0; // what kernel_entry_64 added to its page-table links
    uint64_t target = 0;     // the entry code's target address; 0: not known
    const uint8_t* table = nullptr;
    uint64_t table_size = 0;
    // The page-table links kernel_entry_64 adjusted, at their run-time
    // addresses: [links_start, links_end).
    uint64_t links_start = 0, links_end = 0;
    // Reads the 4- or 8-byte field at a run-time virtual address.
    uint64_t (*read)(uint64_t address, unsigned width) = nullptr;
    const tk_reference_check* references = nullptr;
    int reference_count = 0;
};

struct tk_reloc_verdict {
    const char* state = nullptr; // "ok", "unrelocated" or the failing kind
    bool pass = false;
    bool unrelocated = false;    // the fields are as linked (state "unrelocated")
    uint64_t fields = 0;         // fields of the lists the table holds
    tk_reloc_fault fault;        // the first field that disagreed (not for ok/unrelocated)
};

// The target address the 32-bit entry computed, from what it left in the
// page: boot_params.scratch holds its load address + 0x21, and the target is
// that address rounded up to kernel_alignment, at least 16 MiB. 0 when the
// page does not show it (the 64-bit entry writes no scratch).
uint64_t tk_entry_target(const boot_params* bp);

// The boot image relocates exactly when it placed the kernel elsewhere than
// the entry's target, by load - 0x1000000 (the link-time physical address). With the target known the fields must
// show that; without it, either a relocation by that delta ("ok") or none
// ("unrelocated", for the rows to judge) passes.
tk_reloc_verdict tk_reloc_judge(const tk_reloc_facts& facts);
