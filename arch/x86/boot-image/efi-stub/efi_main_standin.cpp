// STAND-IN, to be deleted when the EFI stub's C++ (efi_build_boot_params,
// efi_main and the routines behind them) is in the tree. Until then these
// weak definitions let the entries in efi_entry.S link: both report failure
// without a word, so every EFI entry halts.
#include "boot_params.h"

struct efi_call_context;

extern "C" __attribute__((weak)) boot_params* efi_build_boot_params(efi_call_context*)
{
    return nullptr;
}

extern "C" __attribute__((weak)) boot_params* efi_main(efi_call_context*, boot_params*)
{
    return nullptr;
}
