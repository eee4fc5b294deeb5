// The EFI stub's way to the firmware: the call context record, the call
// helper that goes through the record's thunk, and the firmware console.
//
// The record itself (symbol efi_call_context) and efi_entry_context are the
// entry code's data; C++ receives the record's address from the entry code
// and never names the instance. Every firmware call goes through
// efi_context_get()->call_thunk: our code follows the System V convention,
// the firmware the Microsoft x64 one, and the thunk moves the arguments
// across.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"
#include "efi_context_layout.h"

// The thunk as our code calls it: the firmware function's address, then up
// to six arguments (always six are passed; a service ignores the rest).
typedef uint64_t (*efi_call_thunk_fn)(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                      uint64_t a5, uint64_t a6);

// Thirteen fields of 8 bytes, at the offsets efi_context_layout.h gives the
// assembly.
struct efi_call_context {
    efi_handle_t image_handle;
    struct efi_system_table* system_table;
    efi_allocate_pool_fn allocate_pool;
    efi_allocate_pages_fn allocate_pages;
    efi_get_memory_map_fn get_memory_map;
    efi_free_pool_fn free_pool;
    efi_free_pages_fn free_pages;
    efi_locate_handle_fn locate_handle;
    efi_handle_protocol_fn handle_protocol;
    efi_exit_boot_services_fn exit_boot_services;
    struct efi_simple_text_output_protocol* con_out;
    efi_call_thunk_fn call_thunk; // run-time address, relocated by the entry code
    uint64_t firmware_is64;       // 1: 64-bit firmware (only the low byte is tested)
};

static_assert(offsetof(efi_call_context, image_handle) == EFI_CTX_IMAGE_HANDLE, "image_handle");
static_assert(offsetof(efi_call_context, system_table) == EFI_CTX_SYSTEM_TABLE, "system_table");
static_assert(offsetof(efi_call_context, allocate_pool) == EFI_CTX_ALLOCATE_POOL, "allocate_pool");
static_assert(offsetof(efi_call_context, allocate_pages) == EFI_CTX_ALLOCATE_PAGES, "allocate_pages");
static_assert(offsetof(efi_call_context, get_memory_map) == EFI_CTX_GET_MEMORY_MAP, "get_memory_map");
static_assert(offsetof(efi_call_context, free_pool) == EFI_CTX_FREE_POOL, "free_pool");
static_assert(offsetof(efi_call_context, free_pages) == EFI_CTX_FREE_PAGES, "free_pages");
static_assert(offsetof(efi_call_context, locate_handle) == EFI_CTX_LOCATE_HANDLE, "locate_handle");
static_assert(offsetof(efi_call_context, handle_protocol) == EFI_CTX_HANDLE_PROTOCOL, "handle_protocol");
static_assert(offsetof(efi_call_context, exit_boot_services) == EFI_CTX_EXIT_BOOT_SERVICES, "exit_boot_services");
static_assert(offsetof(efi_call_context, con_out) == EFI_CTX_CON_OUT, "con_out");
static_assert(offsetof(efi_call_context, call_thunk) == EFI_CTX_CALL_THUNK, "call_thunk");
static_assert(offsetof(efi_call_context, firmware_is64) == EFI_CTX_FIRMWARE_IS64, "firmware_is64");
static_assert(sizeof(efi_call_context) == EFI_CTX_SIZE, "efi_call_context is 13 fields of 8 bytes");

extern "C" {
// The record's address as efi_context_get returns it, and the system table
// every printing routine passes to efi_print. Both are set by
// efi_context_fill.
extern struct efi_call_context* efi_stub_context;
extern struct efi_system_table* efi_stub_system_table;
}

static inline struct efi_call_context* efi_context_get(void)
{
    return efi_stub_context;
}

// The first steps of efi_build_boot_params and of efi_main: stores the record
// and its system table, checks the table's signature (false when it is
// wrong: nothing more is written), then takes the console and the eight
// boot services into the record.
bool efi_context_fill(struct efi_call_context* context);

// ---------------------------------------------------------------------------
// Calling the firmware: efi_call(service, arguments...) with the service's
// own function type, so each argument converts to the parameter type the
// firmware expects before it becomes a 64-bit word; for a protocol member
// the interface itself is the first argument.
namespace efi_detail {
template <typename T> struct same {
    typedef T type;
};
// Pointers, integers and enumerations, zero-extended.
template <typename T> static inline uint64_t word(T v)
{
    return (uint64_t)v;
}
} // namespace efi_detail

template <typename... P>
static inline efi_status_t efi_call(efi_status_t(EFIAPI* service)(P...),
                                    typename efi_detail::same<P>::type... args)
{
    static_assert(sizeof...(P) <= 6, "the thunk forwards at most six arguments");
    uint64_t a[6] = {efi_detail::word<P>(args)...};
    return efi_context_get()->call_thunk((uint64_t)(uintptr_t)service, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---------------------------------------------------------------------------
// The firmware console. efi_print widens each byte as a signed value (the
// stub's messages are 7-bit ASCII) and sends "\r\n" for "\n"; one
// OutputString per character, statuses ignored. efi_print_utf16 prints a
// zero-ended UTF-16 string as it is. The system table argument is not
// consulted: the console is the record's.
void efi_print(struct efi_system_table* system_table, const char* text);
efi_status_t efi_print_utf16(struct efi_system_table* system_table, const efi_char16_t* text);
