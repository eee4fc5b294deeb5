// Leaving the firmware: the final memory map goes to boot_params.efi_info,
// ExitBootServices takes its key, and the map becomes the page's e820 map
// (with a type-1 setup_data record for the entries beyond 128).
//
// Every allocation changes the map and its key, so the extension record is
// allocated first and the map fetched last; a refused ExitBootServices is
// answered once by fetching the map again.
#include "efi_stub.h"

namespace {

constexpr uint32_t ALT_MEM_K = 0x8000; // 32 MiB in KiB
constexpr uint64_t E820_ENTRY_SIZE = sizeof(struct e820_entry);

// e820 types by firmware memory type 0-14; later types are dropped.
const uint8_t e820_types[] = {
    E820_RESERVED, // EfiReservedMemoryType
    E820_RAM,      // EfiLoaderCode
    E820_RAM,      // EfiLoaderData
    E820_RAM,      // EfiBootServicesCode
    E820_RAM,      // EfiBootServicesData
    E820_RESERVED, // EfiRuntimeServicesCode
    E820_RESERVED, // EfiRuntimeServicesData
    E820_RAM,      // EfiConventionalMemory
    E820_UNUSABLE, // EfiUnusableMemory
    E820_ACPI,     // EfiACPIReclaimMemory
    E820_NVS,      // EfiACPIMemoryNVS
    E820_RESERVED, // EfiMemoryMappedIO
    E820_RESERVED, // EfiMemoryMappedIOPortSpace
    E820_RESERVED, // EfiPalCode
    E820_PMEM,     // EfiPersistentMemory
};

uint64_t extension_bytes(uint64_t entries)
{
    return sizeof(struct setup_data) + E820_ENTRY_SIZE * entries;
}

// After ExitBootServices: only memory is written.
efi_status_t convert_map(struct boot_params* bp, struct setup_data* extension, uint64_t extension_size)
{
    bp->alt_mem_k = ALT_MEM_K;
    const struct efi_info* ei = &bp->efi_info;
    const uint8_t* map = (const uint8_t*)(uintptr_t)(((uint64_t)ei->efi_memmap_hi << 32) | ei->efi_memmap);
    uint32_t descriptor_size = ei->efi_memdesc_size;
    uint32_t n = ei->efi_memmap_size / descriptor_size;
    if (n == 0) {
        bp->e820_entries = 0;
        return EFI_SUCCESS;
    }
    struct e820_entry* out = bp->e820_map;
    struct e820_entry* prev = nullptr;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        const efi_memory_descriptor* d = (const efi_memory_descriptor*)(map + (uint64_t)i * descriptor_size);
        uint32_t type = efi_e820_type(d->type);
        if (type == 0)
            continue;
        uint64_t bytes = d->number_of_pages * EFI_PAGE_SIZE;
        if (prev && prev->type == type && prev->addr + prev->size == d->physical_start) {
            prev->size += bytes;
            continue;
        }
        if (count == E820_MAX_ENTRIES) {
            if (!extension || extension_bytes(n - i) > extension_size)
                return EFI_BUFFER_TOO_SMALL;
            out = (struct e820_entry*)extension->data;
        }
        out->addr = d->physical_start;
        out->size = bytes;
        out->type = type;
        prev = out;
        out++;
        count++;
    }
    if (count > E820_MAX_ENTRIES) {
        extension->next = 0;
        extension->type = SETUP_DATA_E820;
        extension->len = (uint32_t)(E820_ENTRY_SIZE * (count - E820_MAX_ENTRIES));
        setup_data_append(bp, extension);
        bp->e820_entries = E820_MAX_ENTRIES;
    } else {
        bp->e820_entries = (uint8_t)count;
    }
    return EFI_SUCCESS;
}

void write_efi_info(struct boot_params* bp, const void* map, uint64_t map_size, uint64_t descriptor_size,
                    uint32_t descriptor_version)
{
    struct efi_info* ei = &bp->efi_info;
    uint64_t systab = (uint64_t)(uintptr_t)efi_stub_system_table;
    uint64_t memmap = (uint64_t)(uintptr_t)map;
    ei->efi_loader_signature = EFI64_LOADER_SIGNATURE;
    ei->efi_systab = (uint32_t)systab;
    ei->efi_systab_hi = (uint32_t)(systab >> 32);
    ei->efi_memdesc_size = (uint32_t)descriptor_size;
    ei->efi_memdesc_version = descriptor_version;
    ei->efi_memmap = (uint32_t)memmap;
    ei->efi_memmap_hi = (uint32_t)(memmap >> 32);
    ei->efi_memmap_size = (uint32_t)map_size;
}

} // namespace

uint32_t efi_e820_type(uint32_t efi_type)
{
    return efi_type < sizeof e820_types ? e820_types[efi_type] : 0;
}

efi_status_t exit_boot(efi_handle_t image_handle, struct boot_params* bp, bool* services_ended)
{
    struct efi_call_context* ctx = efi_context_get();
    struct efi_system_table* st = efi_stub_system_table;
    *services_ended = false;
    struct setup_data* extension = nullptr;
    uint64_t extension_size = 0;
    uint32_t sized_for = 0;
    bool retried = false;
    for (;;) {
        efi_memory_descriptor* map;
        uint64_t map_size, descriptor_size, key;
        uint32_t version;
        efi_status_t status = efi_fetch_memory_map(st, &map, &map_size, &descriptor_size, &version, &key);
        if (status != EFI_SUCCESS)
            return status;
        uint32_t n = (uint32_t)(map_size / descriptor_size);

        if (n > sized_for && n > E820_MAX_ENTRIES) {
            // Room for every descriptor beyond the page's 128; allocating
            // changes the map, so fetch it again afterwards.
            if (extension)
                efi_call(ctx->free_pool, (void*)extension);
            extension = nullptr;
            extension_size = 0;
            uint64_t bytes = extension_bytes(n - E820_MAX_ENTRIES);
            status = efi_call(ctx->allocate_pool, EfiLoaderData, bytes, (void**)&extension);
            efi_call(ctx->free_pool, (void*)map);
            if (status != EFI_SUCCESS)
                return status;
            extension_size = bytes;
            sized_for = n;
            continue;
        }

        write_efi_info(bp, map, map_size, descriptor_size, version);
        status = efi_call(ctx->exit_boot_services, image_handle, key);
        if (status != EFI_SUCCESS) {
            efi_call(ctx->free_pool, (void*)map);
            if (retried)
                return status;
            retried = true;
            sized_for = n;
            continue;
        }
        *services_ended = true;
        return convert_map(bp, extension, extension_size);
    }
}
