// The EFI stub's targets run against the fake UEFI firmware of the host
// tests (tests/host/efi): a fresh firmware per input and the call context
// the entry code would hand over, its thunk a host function. The fake's own
// checks (a call it does not allow) end the run.
#pragma once

#include <cstdint>

#include "efi_stub.h"
#include "fake_efi.h"
#include "fuzz_support.h"

namespace fuzz {

struct EfiRig {
    host::efi::FakeFirmware fw;
    efi_call_context ctx{};

    EfiRig()
    {
        gtest_failures_abort();
        ctx.image_handle = fw.image_handle;
        ctx.system_table = &fw.system_table;
        ctx.call_thunk = host_efi_call_thunk;
        ctx.firmware_is64 = 1;
        if (!efi_context_fill(&ctx))
            fail(__FILE__, __LINE__, "efi_context_fill refused the fake's system table");
    }
    ~EfiRig()
    {
        efi_stub_context = nullptr;
        efi_stub_system_table = nullptr;
    }
    efi_system_table* st() { return efi_stub_system_table; }
};

// Conventional memory the host can back at its own addresses.
inline host::efi::Region conventional(uint64_t start, uint64_t bytes)
{
    return {start, bytes / EFI_PAGE_SIZE, EfiConventionalMemory};
}

} // namespace fuzz
