/*
 * Byte offsets of the EFI stub's call context record, for the entry code
 * and the call thunk (assembly) and the stub's C++ (which static_asserts
 * its struct against them). Thirteen 8-byte fields in this order.
 */
#pragma once

#define EFI_CTX_IMAGE_HANDLE        0x00
#define EFI_CTX_SYSTEM_TABLE        0x08
#define EFI_CTX_ALLOCATE_POOL       0x10
#define EFI_CTX_ALLOCATE_PAGES      0x18
#define EFI_CTX_GET_MEMORY_MAP      0x20
#define EFI_CTX_FREE_POOL           0x28
#define EFI_CTX_FREE_PAGES          0x30
#define EFI_CTX_LOCATE_HANDLE       0x38
#define EFI_CTX_HANDLE_PROTOCOL     0x40
#define EFI_CTX_EXIT_BOOT_SERVICES  0x48
#define EFI_CTX_CON_OUT             0x50
#define EFI_CTX_CALL_THUNK          0x58
#define EFI_CTX_FIRMWARE_IS64       0x60
#define EFI_CTX_SIZE                0x68
