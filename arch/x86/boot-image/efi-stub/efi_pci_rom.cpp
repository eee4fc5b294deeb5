// PCI option ROMs: for each device whose firmware driver holds its ROM image
// in memory, a type-3 setup_data record with the device's identity, its
// location and a copy of the image, appended to the page's chain. Every
// problem costs one record (or all of them), never the boot.
#include "efi_stub.h"
#include "mem_routines.h"

namespace {

// Asks the firmware for the handles that carry the PCI I/O protocol and visits each in turn. A
// device with a ROM image gets a pool record that is filled completely before it is linked, so a
// failure halfway needs only a free and leaves the chain as it was. The linked records stay
// allocated for whoever reads the chain later; the handle list is freed at the end.
const char MSG_HANDLES[] = "Failed to alloc mem for pci_handle\n";
const char MSG_ROM[] = "Failed to alloc mem for rom\n";
const char MSG_VENDOR[] = "Failed to read rom->vendor\n";
const char MSG_DEVID[] = "Failed to read rom->devid\n";

constexpr uint32_t PCI_VENDOR_ID = 0; // configuration-space offsets
constexpr uint32_t PCI_DEVICE_ID = 2;

// setup_data.len is 32 bits: the payload (48 + the ROM) must fit in it.
constexpr uint64_t ROM_SIZE_MAX = 0xffffffffull - sizeof(struct pci_rom_data);

// Offsets count from the end of the setup_data header, where pci_rom_data begins, and not from the
// start of the record.
template <typename T> T* field(struct setup_data* record, size_t offset)
{
    return (T*)((uint8_t*)record->data + offset);
}

} // namespace

void efi_setup_pci_roms(struct boot_params* bp)
{
    struct efi_call_context* ctx = efi_context_get();
    struct efi_system_table* st = efi_stub_system_table;
    uint64_t size = 0;
    efi_handle_t* handles = nullptr;
    // With no buffer and size 0, this call only asks for the byte count. EFI_BUFFER_TOO_SMALL is
    // therefore the useful answer; any other status leaves handles null and ends the routine
    // below.
    efi_status_t status = efi_call(ctx->locate_handle, ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, (void*)nullptr, &size,
                                   (efi_handle_t*)nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
        if (efi_call(ctx->allocate_pool, EfiLoaderData, size, (void**)&handles) != EFI_SUCCESS) {
            efi_print(st, MSG_HANDLES);
            return;
        }
        status = efi_call(ctx->locate_handle, ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, (void*)nullptr, &size, handles);
    }
    if (status != EFI_SUCCESS || !handles) {
        if (handles)
            efi_call(ctx->free_pool, (void*)handles);
        return;
    }

    // The tail is looked up once and then tracked in the loop, so the chain is not walked again
    // for each device. Records already on the page are kept.
    struct setup_data* last = setup_data_last(bp);
    // size is in bytes, as the second call left it.
    for (uint64_t i = 0; i < size / sizeof(efi_handle_t); i++) {
        struct efi_pci_io_protocol* pci = nullptr;
        if (efi_call(ctx->handle_protocol, handles[i], &EFI_PCI_IO_PROTOCOL_GUID, (void**)&pci) != EFI_SUCCESS ||
            !pci)
            continue;
        uint64_t attributes = 0;
        if (efi_call(pci->attributes, pci, EfiPciIoAttributeOperationGet, (uint64_t)0, &attributes) != EFI_SUCCESS)
            continue;
        uint64_t rom_size = pci->rom_size;
        const void* rom_image = pci->rom_image;
        if (!rom_image || rom_size == 0)
            continue;

        struct setup_data* record = nullptr;
        // The limit is tested before the sum is formed, so neither the allocation size nor the
        // 32-bit len can overflow. A 65,536-byte ROM takes a block of 65,600 bytes and a len of
        // 65,584, as len leaves out the 16-byte header.
        if (rom_size > ROM_SIZE_MAX ||
            efi_call(ctx->allocate_pool, EfiLoaderData, PCI_ROM_RECORD_HEADER + rom_size, (void**)&record) !=
                EFI_SUCCESS) {
            efi_print(st, MSG_ROM);
            continue;
        }
        // Pool memory does not come zeroed, and this record may end the chain, so its link must be
        // cleared explicitly.
        record->next = 0;
        record->type = SETUP_DATA_PCI_ROM;
        record->len = (uint32_t)(sizeof(struct pci_rom_data) + rom_size);
        *field<uint64_t>(record, offsetof(pci_rom_data, rom_size)) = rom_size;

        // Reads one 16-bit unit of configuration space straight into the record.
        if (efi_call(pci->pci.read, pci, EfiPciIoWidthUint16, PCI_VENDOR_ID, (efi_uintn_t)1,
                     (void*)field<uint16_t>(record, offsetof(pci_rom_data, vendor))) != EFI_SUCCESS) {
            efi_print(st, MSG_VENDOR);
            efi_call(ctx->free_pool, (void*)record);
            continue;
        }
        if (efi_call(pci->pci.read, pci, EfiPciIoWidthUint16, PCI_DEVICE_ID, (efi_uintn_t)1,
                     (void*)field<uint16_t>(record, offsetof(pci_rom_data, devid))) != EFI_SUCCESS) {
            efi_print(st, MSG_DEVID);
            efi_call(ctx->free_pool, (void*)record);
            continue;
        }
        if (efi_call(pci->get_location, pci, field<efi_uintn_t>(record, offsetof(pci_rom_data, segment)),
                     field<efi_uintn_t>(record, offsetof(pci_rom_data, bus)),
                     field<efi_uintn_t>(record, offsetof(pci_rom_data, device)),
                     field<efi_uintn_t>(record, offsetof(pci_rom_data, function))) != EFI_SUCCESS) {
            efi_call(ctx->free_pool, (void*)record);
            continue;
        }
        mem_copy(field<uint8_t>(record, offsetof(pci_rom_data, rom_image)), rom_image, rom_size);

        // Linking comes after the last step that can fail. An empty chain has no tail, so its
        // first record goes into the header's own field.
        if (last)
            last->next = (uint64_t)(uintptr_t)record;
        else
            bp->hdr.setup_data = (uint64_t)(uintptr_t)record;
        last = record;
    }
    efi_call(ctx->free_pool, (void*)handles);
}
