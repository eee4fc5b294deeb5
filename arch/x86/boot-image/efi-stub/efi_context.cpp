// The call context and the firmware console.
#include "efi_context.h"

extern "C" {
// Publishes the call context, fills it from the firmware's tables and prints through its console.
// efi_context_fill must succeed before the first print, because efi_print goes through
// efi_print_utf16, which reads con_out from the published record.
struct efi_call_context* efi_stub_context;
struct efi_system_table* efi_stub_system_table;
}

// The caller must already have set system_table, which is read without a null check; image_handle,
// call_thunk and firmware_is64 are left as they were.
bool efi_context_fill(struct efi_call_context* context)
{
    efi_stub_context = context;
    efi_stub_system_table = context->system_table;
    struct efi_system_table* st = context->system_table;
    // Checked before boot_services is followed, so a wrong table's pointers are never used.
    if (st->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return false;
    struct efi_boot_services* bs = st->boot_services;
    context->con_out = st->con_out;
    context->allocate_pool = bs->allocate_pool;
    context->allocate_pages = bs->allocate_pages;
    context->get_memory_map = bs->get_memory_map;
    context->free_pool = bs->free_pool;
    context->free_pages = bs->free_pages;
    context->locate_handle = bs->locate_handle;
    context->handle_protocol = bs->handle_protocol;
    context->exit_boot_services = bs->exit_boot_services;
    return true;
}

efi_status_t efi_print_utf16(struct efi_system_table*, const efi_char16_t* text)
{
    struct efi_simple_text_output_protocol* out = efi_context_get()->con_out;
    return efi_call(out->output_string, out, text);
}

void efi_print(struct efi_system_table* system_table, const char* text)
{
    static const efi_char16_t carriage_return[2] = {0x000d, 0};
    for (const char* p = text; *p; p++) {
        // Signed widening: 0x80-0xff become 0xff80-0xffff.
        efi_char16_t unit[2] = {(efi_char16_t)(int16_t)(signed char)*p, 0};
        // The line feed itself follows from the common call below: "A\n" makes three calls, for A,
        // 0x000d and 0x000a.
        if (*p == '\n')
            efi_print_utf16(system_table, carriage_return);
        efi_print_utf16(system_table, unit);
    }
}
