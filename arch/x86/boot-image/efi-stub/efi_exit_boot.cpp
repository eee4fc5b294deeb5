// Leaving the firmware: the final memory map goes to boot_params.efi_info,
// ExitBootServices takes its key, and the map becomes the page's e820 map
// (with a type-1 setup_data record for the entries beyond 128).
//
// Every allocation changes the map and its key, so the extension record is
// allocated first and the map fetched last; a refused ExitBootServices is
// answered once by fetching the map again. After a refusal the firmware may
// have begun to shut down and only GetMemoryMap may be called: the map buffer
// keeps room for growth and the extension is sized for every descriptor that
// buffer can hold, so the second fetch goes into the same buffer. Only a map
// that outgrows it is fetched and sized anew.
#include "efi_stub.h"

namespace {

constexpr uint32_t ALT_MEM_K = 0x8000; // 32 MiB in KiB
constexpr uint64_t E820_ENTRY_SIZE = sizeof(struct e820_entry);
constexpr uint64_t MAP_ROOM = 32; // descriptors the map may grow by between the fetch and the exit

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
        // Cut at the top of memory as the placement routines cut it.
        uint64_t bytes = efi_region_end(d) - d->physical_start;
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
    struct efi_map_buffer m = {};
    struct setup_data* extension = nullptr;
    uint64_t extension_size = 0;
    uint64_t sized_for = 0;
    bool retried = false;
    for (int pass = 0; pass < EFI_SETTLE_TRIES; pass++) {
        efi_status_t status;
        if (!m.map) {
            status = efi_fetch_memory_map_room(st, MAP_ROOM, &m);
            if (status != EFI_SUCCESS)
                return status;
        } else {
            status = efi_refetch_memory_map(st, &m);
            if (status == EFI_BUFFER_TOO_SMALL) {
                // Grown past the room: a new buffer, and the extension for it.
                efi_call(ctx->free_pool, (void*)m.map);
                m.map = nullptr;
                continue;
            }
            if (status != EFI_SUCCESS) {
                efi_call(ctx->free_pool, (void*)m.map);
                return status;
            }
        }
        uint64_t held = m.capacity / m.descriptor_size; // the most this buffer can return

        if (held > sized_for && held > E820_MAX_ENTRIES) {
            // Room for every descriptor beyond the page's 128; allocating
            // changes the map, so read it again afterwards.
            if (extension)
                efi_call(ctx->free_pool, (void*)extension);
            extension = nullptr;
            extension_size = 0;
            uint64_t bytes = extension_bytes(held - E820_MAX_ENTRIES);
            status = efi_call(ctx->allocate_pool, EfiLoaderData, bytes, (void**)&extension);
            if (status != EFI_SUCCESS) {
                efi_call(ctx->free_pool, (void*)m.map);
                return status;
            }
            extension_size = bytes;
            sized_for = held;
            continue;
        }

        write_efi_info(bp, m.map, m.size, m.descriptor_size, m.descriptor_version);
        status = efi_call(ctx->exit_boot_services, image_handle, m.key);
        if (status != EFI_SUCCESS) {
            if (retried) {
                efi_call(ctx->free_pool, (void*)m.map);
                return status;
            }
            retried = true;
            continue;
        }
        *services_ended = true;
        return convert_map(bp, extension, extension_size);
    }
    if (m.map)
        efi_call(ctx->free_pool, (void*)m.map);
    return efi_map_unsettled(st);
}
