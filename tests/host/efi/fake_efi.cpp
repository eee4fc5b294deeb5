// The fake UEFI firmware (fake_efi.h). Each service and protocol member is a
// Microsoft-convention function that finds the current FakeFirmware, logs
// the call and behaves as the UEFI specification describes.
#include "fake_efi.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

// Answers UEFI boot-service and protocol calls from a model of firmware state held in the test
// process. A service function finds its object from the interface pointer or from the current
// FakeFirmware, then passes through enter(), which logs the call and may hand back a scripted
// failure, and then checks its arguments and works on the model. Changes to the memory map raise
// map_key, so a key from an earlier get_memory_map goes stale and ExitBootServices refuses it. A
// successful exit poisons the tables. Construction makes an instance current and destruction
// restores the one before, so instances must be nested in scope.
extern "C" uint64_t host_efi_call_thunk(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                        uint64_t a5, uint64_t a6)
{
    // The convention is part of the pointer type, so the compiler puts four arguments in registers
    // and the last two on the stack. All six are passed whatever the callee takes; a service with
    // fewer parameters ignores the surplus, because the caller removes the arguments in this
    // convention.
    typedef uint64_t(EFIAPI * ms_function)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    if (function == 0) {
        ADD_FAILURE() << "firmware call through a null function pointer";
        return EFI_UNSUPPORTED;
    }
    return ((ms_function)(uintptr_t)function)(a1, a2, a3, a4, a5, a6);
}

namespace host::efi {

namespace {

// The service functions get no context argument, so this pointer is how they reach their state.
FakeFirmware* g_current = nullptr;
// The real blocks lie on the host heap at addresses that change from run to run, so the map shows
// them here by allocation id. With ids two pages apart, id 3 shows as one page at 0x700000006000
// and never touches its neighbour.
constexpr uint64_t POOL_AREA = 0x0000700000000000ull; // where pool blocks show in the map
constexpr uint64_t GROWTH_AREA = 0x0000600000000000ull; // where grow_map puts its descriptors
constexpr uint8_t DESCRIPTOR_FILL = 0xa5;               // bytes beyond the 40 of a descriptor

struct KnownGuid {
    const efi_guid_t* guid;
    const char* name;
};
// These names go into the log lines, and so into the prefixes given to fail_nth, count, matching
// and index_of; changing one changes what those match. A GUID that is not listed is logged as its
// first field in hex.
const KnownGuid known_guids[] = {
    {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "GOP"},
    {&EFI_UGA_DRAW_PROTOCOL_GUID, "UGA"},
    {&EFI_PCI_IO_PROTOCOL_GUID, "PciIo"},
    {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
    {&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "SimpleFileSystem"},
    {&EFI_CONSOLE_OUT_DEVICE_GUID, "ConsoleOut"},
    {&EFI_FILE_INFO_ID, "FileInfo"},
};

FakeFirmware& fw()
{
    return FakeFirmware::current();
}

// ---- boot services --------------------------------------------------------

efi_status_t EFIAPI bs_allocate_pages(efi_allocate_type type, efi_memory_type memory_type, efi_uintn_t pages,
                                      efi_physical_addr_t* memory)
{
    // Read ahead of the argument checks because the log line needs it; a null pointer is logged as
    // address 0x0.
    uint64_t address = memory ? *memory : 0;
    if (auto s = fw().enter("AllocatePages " + hex(address) + " " + std::to_string(pages)))
        return *s;
    // The model has no policy for choosing an address itself, so the other kinds fail the test
    // instead of getting a made-up answer.
    if (type != AllocateAddress) {
        ADD_FAILURE() << "AllocatePages of kind " << type << ": the stub claims by address only";
        return EFI_INVALID_PARAMETER;
    }
    if (!memory || memory_type != EfiLoaderData) {
        ADD_FAILURE() << "AllocatePages of memory type " << memory_type;
        return EFI_INVALID_PARAMETER;
    }
    return fw().allocate_pages(address, pages, memory_type);
}

efi_status_t EFIAPI bs_free_pages(efi_physical_addr_t memory, efi_uintn_t pages)
{
    if (auto s = fw().enter("FreePages " + hex(memory) + " " + std::to_string(pages)))
        return *s;
    return fw().free_pages(memory, pages);
}

efi_status_t EFIAPI bs_get_memory_map(efi_uintn_t* size, efi_memory_descriptor* buffer, efi_uintn_t* key,
                                      efi_uintn_t* descriptor_size, uint32_t* version)
{
    // The caller's size is part of the line, which lets a test tell a sizing call that starts from
    // zero ("GetMemoryMap 0") from the call that fills a buffer.
    if (auto s = fw().enter("GetMemoryMap " + std::to_string(size ? *size : 0)))
        return *s;
    return fw().get_memory_map(size, buffer, key, descriptor_size, version);
}

efi_status_t EFIAPI bs_allocate_pool(efi_memory_type type, efi_uintn_t size, void** buffer)
{
    if (auto s = fw().enter("AllocatePool " + std::to_string(size)))
        return *s;
    if (type != EfiLoaderData) {
        ADD_FAILURE() << "AllocatePool of memory type " << type;
        return EFI_INVALID_PARAMETER;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    void* p = fw().pool_allocate(size);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    // The map grows after the caller has measured it and while it is getting its buffer. A buffer
    // of exactly the measured size is then too small for the next GetMemoryMap, which exercises
    // the caller's slack or retry.
    fw().grow_map(fw().descriptors_per_pool_allocation);
    *buffer = p;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI bs_free_pool(void* buffer)
{
    if (auto s = fw().enter("FreePool"))
        return *s;
    // The lookup in pools decides: a foreign pointer or a second free of the same block is
    // reported here and never reaches the host's free().
    if (!fw().pool_free(buffer)) {
        ADD_FAILURE() << "FreePool of " << buffer << ", which is no pool block";
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

efi_status_t EFIAPI bs_handle_protocol(efi_handle_t handle, const efi_guid_t* protocol, void** interface)
{
    FakeFirmware& f = fw();
    // handle_number gives 0 for a handle it does not know, so the line can be built before the
    // handle has been checked.
    if (auto s = f.enter("HandleProtocol #" + std::to_string(f.handle_number(handle)) + " " +
                         (protocol ? guid_name(*protocol) : "null")))
        return *s;
    if (!protocol || !interface)
        return EFI_INVALID_PARAMETER;
    if (!f.find_handle(handle))
        return EFI_INVALID_PARAMETER;
    // Kept apart from the pointer because a protocol can be installed with a null interface, as
    // add_gop does for the console tag. Such a call must succeed with null, not report the
    // protocol as unsupported.
    bool found = false;
    void* p = f.protocol_of(handle, *protocol, &found);
    if (!found)
        return EFI_UNSUPPORTED;
    *interface = p;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI bs_locate_handle(efi_locate_search_type search_type, const efi_guid_t* protocol, void* key,
                                     efi_uintn_t* size, efi_handle_t* buffer)
{
    FakeFirmware& f = fw();
    if (auto s = f.enter("LocateHandle " + (protocol ? guid_name(*protocol) : "null")))
        return *s;
    if (search_type != ByProtocol || !protocol || key || !size) {
        ADD_FAILURE() << "LocateHandle other than ByProtocol with a GUID, no key and a size";
        return EFI_INVALID_PARAMETER;
    }
    std::vector<efi_handle_t> found = f.handles_with(*protocol);
    if (found.empty())
        return EFI_NOT_FOUND;
    uint64_t needed = found.size() * sizeof(efi_handle_t);
    // With three matches and 8-byte handles, a size of 0 comes back as 24 with
    // EFI_BUFFER_TOO_SMALL, and a second call with 24 gets the handles. The buffer is looked at
    // only after the size suffices, so it may be null in the sizing call.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI bs_exit_boot_services(efi_handle_t image, efi_uintn_t key)
{
    FakeFirmware& f = fw();
    if (auto s = f.enter("ExitBootServices"))
        return *s;
    // Counts the exit attempts that are to find a stale key. With 1, a caller holding the current
    // key 7 is compared with 8 and refused; after fetching the map again its next attempt can
    // succeed.
    if (f.map_changes_before_exit > 0) {
        f.map_changes_before_exit--;
        f.map_key++; // an event of the firmware's own changed the map
    }
    // A refusal leaves the boot services usable and may lengthen the map as well, so the caller's
    // second GetMemoryMap can need a bigger buffer than its first.
    if (image != f.image_handle || key != f.map_key) {
        f.grow_map(f.descriptors_at_refusal);
        return EFI_INVALID_PARAMETER;
    }
    f.poison();
    return EFI_SUCCESS;
}

// Fills table slots of many different signatures. It needs no parameters of its own, since the
// caller both places and removes the arguments in the Microsoft convention.
efi_status_t EFIAPI poisoned_service()
{
    ADD_FAILURE() << "a boot service was called through the table after ExitBootServices";
    return EFI_UNSUPPORTED;
}

// ---- console --------------------------------------------------------------

efi_status_t EFIAPI con_output_string(efi_simple_text_output_protocol* self, const efi_char16_t* text)
{
    FakeFirmware& f = fw();
    if (auto s = f.enter("OutputString"))
        return *s;
    // Only recorded as a failure; the text is still kept, so later checks of the console output
    // have something to compare.
    if (self != &f.con_out.protocol)
        ADD_FAILURE() << "OutputString with an interface that is not ConOut";
    // Copies up to the terminating zero, so text must be non-null and terminated.
    std::u16string str;
    for (const efi_char16_t* p = text; *p; p++)
        str.push_back((char16_t)*p);
    f.console.push_back(str);
    return EFI_SUCCESS;
}

// ---- graphics -------------------------------------------------------------

efi_status_t EFIAPI gop_query_mode(efi_graphics_output_protocol* self, uint32_t mode, efi_uintn_t* size,
                                   efi_graphics_output_mode_information** info)
{
    // The interface handed out is the address of gop->protocol, so this cast needs protocol to be
    // the first member of FakeGop. The UGA, PCI and file fakes are recovered in the same way.
    FakeGop* gop = reinterpret_cast<FakeGop*>(self);
    if (auto s = fw().enter("QueryMode #" + std::to_string(gop->handle_number)))
        return *s;
    if (mode != gop->mode.mode) {
        ADD_FAILURE() << "QueryMode of mode " << mode << ", not the current " << gop->mode.mode;
        return EFI_INVALID_PARAMETER;
    }
    // A scripted status leaves both outputs untouched. The separate query_gives_no_info case is a
    // success that stores a null info pointer.
    if (gop->query_status != EFI_SUCCESS)
        return gop->query_status;
    *size = sizeof gop->info;
    *info = gop->query_gives_no_info ? nullptr : &gop->info;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI uga_get_mode(efi_uga_draw_protocol* self, uint32_t* width, uint32_t* height, uint32_t* depth,
                                 uint32_t* refresh)
{
    FakeUga* uga = reinterpret_cast<FakeUga*>(self);
    if (auto s = fw().enter("GetMode #" + std::to_string(uga->handle_number)))
        return *s;
    // On a scripted failure none of the four outputs is written, so the caller keeps whatever it
    // had there.
    if (uga->status != EFI_SUCCESS)
        return uga->status;
    *width = uga->width;
    *height = uga->height;
    *depth = uga->depth;
    *refresh = uga->refresh;
    return EFI_SUCCESS;
}

// ---- PCI I/O --------------------------------------------------------------

efi_status_t EFIAPI pci_attributes(efi_pci_io_protocol* self, efi_pci_io_protocol_attribute_operation op,
                                   uint64_t attributes, uint64_t* result)
{
    FakePciIo* pci = reinterpret_cast<FakePciIo*>(self);
    if (auto s = fw().enter("Attributes #" + std::to_string(pci->handle_number)))
        return *s;
    // A Get needs a place for its answer and takes no attribute bits. Other operations pass this
    // check but change nothing in the model.
    if (op == EfiPciIoAttributeOperationGet && (!result || attributes != 0))
        return EFI_INVALID_PARAMETER;
    if (pci->attributes_status != EFI_SUCCESS)
        return pci->attributes_status;
    // Derived from the ROM contents, so an adapter with an empty ROM never claims an embedded one.
    if (result)
        *result = pci->rom.empty() ? 0 : EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI pci_config_read(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset,
                                    efi_uintn_t count, void* buffer)
{
    FakePciIo* pci = reinterpret_cast<FakePciIo*>(self);
    if (auto s = fw().enter("PciRead #" + std::to_string(pci->handle_number) + " " + std::to_string(offset)))
        return *s;
    // Bytes per element, since count is in elements: two 16-bit reads at offset 0 need 2 * 2 = 4
    // bytes. A width other than the three named counts as 8.
    uint64_t unit = width == EfiPciIoWidthUint8 ? 1 : width == EfiPciIoWidthUint16 ? 2 : width == EfiPciIoWidthUint32 ? 4 : 8;
    if (!buffer || offset + unit * count > sizeof pci->config)
        return EFI_INVALID_PARAMETER;
    // The scripted failures go by starting offset. A single 4-byte read at 0 takes in both IDs but
    // meets only vendor_status; devid_status needs a read that starts at 2.
    if (offset == 0 && pci->vendor_status != EFI_SUCCESS)
        return pci->vendor_status;
    if (offset == 2 && pci->devid_status != EFI_SUCCESS)
        return pci->devid_status;
    std::memcpy(buffer, pci->config + offset, unit * count);
    return EFI_SUCCESS;
}

efi_status_t EFIAPI pci_get_location(efi_pci_io_protocol* self, efi_uintn_t* segment, efi_uintn_t* bus,
                                     efi_uintn_t* device, efi_uintn_t* function)
{
    FakePciIo* pci = reinterpret_cast<FakePciIo*>(self);
    if (auto s = fw().enter("GetLocation #" + std::to_string(pci->handle_number)))
        return *s;
    if (!segment || !bus || !device || !function)
        return EFI_INVALID_PARAMETER;
    if (pci->location_status != EFI_SUCCESS)
        return pci->location_status;
    *segment = pci->segment;
    *bus = pci->bus;
    *device = pci->device;
    *function = pci->function;
    return EFI_SUCCESS;
}

// ---- files ----------------------------------------------------------------

FakeFile* file_of(efi_file_protocol* self)
{
    return reinterpret_cast<FakeFile*>(self);
}

// Declared ahead because new_file puts these functions in a file's table, while file_open itself
// calls new_file.
efi_status_t EFIAPI file_read(efi_file_protocol* self, efi_uintn_t* size, void* buffer);
efi_status_t EFIAPI file_close(efi_file_protocol* self);
efi_status_t EFIAPI file_get_info(efi_file_protocol* self, const efi_guid_t* type, efi_uintn_t* size,
                                  void* buffer);
efi_status_t EFIAPI file_open(efi_file_protocol* self, efi_file_protocol** out, const efi_char16_t* name,
                              uint64_t mode, uint64_t attributes);

// Makes one open instance, owned by f.opened, with its own position and counters. The spec is
// borrowed from f.files, so its entry must outlive the instance; the root directory has none,
// which is why file_read turns a root away before using it.
FakeFile* new_file(FakeFirmware& f, const std::string& name, FileSpec* spec, bool root)
{
    auto file = std::make_unique<FakeFile>();
    file->protocol.revision = 0x00010000;
    file->protocol.open = file_open;
    file->protocol.close = file_close;
    file->protocol.read = file_read;
    file->protocol.get_info = file_get_info;
    file->firmware = &f;
    file->name = name;
    file->spec = spec;
    file->root = root;
    FakeFile* p = file.get();
    // The vector holds unique_ptrs, so the raw pointer taken before the move stays good when the
    // vector grows.
    f.opened.push_back(std::move(file));
    return p;
}

efi_status_t EFIAPI file_open(efi_file_protocol* self, efi_file_protocol** out, const efi_char16_t* name,
                              uint64_t mode, uint64_t attributes)
{
    FakeFile* dir = file_of(self);
    std::u16string n16;
    // A null name becomes an empty one here, so that the call can be logged before it is rejected
    // below.
    for (const efi_char16_t* p = name; p && *p; p++)
        n16.push_back((char16_t)*p);
    std::string n = utf8(n16);
    FakeFirmware& f = fw();
    // Recorded ahead of enter(), so the exact UTF-16 name is kept even when the open is scripted
    // to fail.
    f.open_names.push_back(n16);
    if (auto s = f.enter("Open " + n))
        return *s;
    if (!dir->root || !dir->open) {
        ADD_FAILURE() << "Open on " << dir->name << ", which is not an open root directory";
        return EFI_INVALID_PARAMETER;
    }
    if (!out || !name || mode != EFI_FILE_MODE_READ || attributes != 0) {
        ADD_FAILURE() << "Open of " << n << " not read-only without attributes";
        return EFI_INVALID_PARAMETER;
    }
    // The whole name is the key; it is not split into directories.
    auto it = f.files.find(n);
    if (it == f.files.end())
        return EFI_NOT_FOUND;
    if (it->second.open_status != EFI_SUCCESS)
        return it->second.open_status;
    *out = &new_file(f, n, &it->second, false)->protocol;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI file_close(efi_file_protocol* self)
{
    FakeFile* file = file_of(self);
    if (auto s = fw().enter("Close " + file->name))
        return *s;
    // Closing clears only this flag and keeps the object in f.opened, which is what makes a second
    // close recognisable.
    if (!file->open) {
        ADD_FAILURE() << "Close of " << file->name << ", which is closed already";
        return EFI_INVALID_PARAMETER;
    }
    file->open = false;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI file_read(efi_file_protocol* self, efi_uintn_t* size, void* buffer)
{
    FakeFile* file = file_of(self);
    FakeFirmware& f = fw();
    if (auto s = f.enter("Read " + file->name + " " + std::to_string(size ? *size : 0)))
        return *s;
    if (!file->open || file->root || !size) {
        ADD_FAILURE() << "Read of " << file->name << " (closed, a directory, or no size)";
        return EFI_INVALID_PARAMETER;
    }
    const FileSpec& spec = *file->spec;
    // Reads are numbered from 1 for each open instance, so a script value of 0 matches no read. A
    // failed read uses up its number but does not move the position.
    int n = ++file->reads;
    if (n == spec.fail_read)
        return EFI_DEVICE_ERROR;
    uint64_t asked = *size;
    // The comparison keeps the unsigned subtraction from wrapping once the position has reached
    // the end.
    uint64_t left = spec.bytes.size() > file->position ? spec.bytes.size() - file->position : 0;
    // Short reads are allowed. With 1000 bytes, position 600, 512 asked and deliver_at_most 300,
    // this gives min(512, 400, 300) = 300; the next such read gives 100 and the one after it 0,
    // the end of the file.
    uint64_t give = std::min({asked, left, spec.deliver_at_most});
    if (give && !f.writable((uint64_t)(uintptr_t)buffer, give)) {
        // Memory only the map knows: count the bytes, keep none.
    } else if (give) {
        std::memcpy(buffer, spec.bytes.data() + file->position, give);
    }
    file->position += give;
    *size = give;
    // This case and the next falsify only the reported size: the bytes are already copied and the
    // position already moved by the true amount. A read of 4096 bytes reports 4608 here.
    if (n == spec.overlong_read)
        *size = asked + 512;
    if (n == spec.zero_read)
        *size = 0;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI file_get_info(efi_file_protocol* self, const efi_guid_t* type, efi_uintn_t* size,
                                  void* buffer)
{
    FakeFile* file = file_of(self);
    FakeFirmware& f = fw();
    if (auto s = f.enter("GetInfo " + file->name + " " + std::to_string(size ? *size : 0)))
        return *s;
    if (!file->open || !type || !size || !guid_equal(*type, EFI_FILE_INFO_ID)) {
        ADD_FAILURE() << "GetInfo of " << file->name << " (closed, no size, or not EFI_FILE_INFO)";
        return EFI_INVALID_PARAMETER;
    }
    const FileSpec& spec = *file->spec;
    std::u16string base = utf16(file->name);
    // The name counts in UTF-16 units with its terminator, so seven characters add (7 + 1) * 2 =
    // 16 bytes to the fixed part. A scripted info_size replaces the whole sum.
    uint64_t needed = spec.info_size.value_or(sizeof(efi_file_info) + (base.size() + 1) * 2);
    // A null buffer is the sizing query. It has its own scripted status and does not count in
    // info_calls, so info_too_small applies only to calls that bring a buffer.
    if (!buffer) {
        if (spec.size_query_status != EFI_BUFFER_TOO_SMALL)
            return spec.size_query_status;
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Refuses the first info_too_small calls however large the buffer is, and asks for more each
    // time: with 100 needed, the first refusal asks for 116 and the second for 132. A caller that
    // retries only once fails when this is 2.
    if (file->info_calls++ < spec.info_too_small) {
        *size = needed + 16 * file->info_calls; // the name grew, say
        return EFI_BUFFER_TOO_SMALL;
    }
    if (spec.info_status != EFI_SUCCESS)
        return spec.info_status;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // At least as large as the fixed part, so the copy of info fits even when info_size scripts a
    // smaller record. The copy to the caller is then held to the smaller of its buffer and this
    // record.
    std::vector<uint8_t> record(std::max<uint64_t>(needed, sizeof(efi_file_info)), 0);
    efi_file_info info{};
    info.size = needed;
    // A script can announce a length other than that of the bytes file_read delivers, which makes
    // a file that seems to shrink or grow after it was measured.
    info.file_size = spec.file_size.value_or(spec.bytes.size());
    info.physical_size = info.file_size;
    std::memcpy(record.data(), &info, sizeof info);
    std::memcpy(buffer, record.data(), std::min<uint64_t>(*size, record.size()));
    *size = needed;
    return EFI_SUCCESS;
}

efi_status_t EFIAPI fs_open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root)
{
    FakeFirmware& f = fw();
    if (auto s = f.enter("OpenVolume"))
        return *s;
    if (self != &f.file_system.protocol || !root)
        return EFI_INVALID_PARAMETER;
    if (f.file_system.open_volume_status != EFI_SUCCESS)
        return f.file_system.open_volume_status;
    *root = &new_file(f, "\\", nullptr, true)->protocol;
    return EFI_SUCCESS;
}

} // namespace

// ---- FakeFirmware ---------------------------------------------------------

FakeFirmware::FakeFirmware()
{
    previous_ = g_current;
    g_current = this;

    con_out.protocol.output_string = con_output_string;

    boot_services.hdr.signature = 0x56524553544f4f42ull; // "BOOTSERV"
    boot_services.hdr.header_size = sizeof boot_services;
    boot_services.allocate_pages = bs_allocate_pages;
    boot_services.free_pages = bs_free_pages;
    boot_services.get_memory_map = bs_get_memory_map;
    boot_services.allocate_pool = bs_allocate_pool;
    boot_services.free_pool = bs_free_pool;
    boot_services.handle_protocol = bs_handle_protocol;
    boot_services.locate_handle = bs_locate_handle;
    boot_services.exit_boot_services = bs_exit_boot_services;

    system_table.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    // The major version is in the upper 16 bits and the minor, times ten, in the lower: 0x00020046
    // reads as 2.7.
    system_table.hdr.revision = (2 << 16) | 70;
    system_table.hdr.header_size = sizeof system_table;
    system_table.con_out = &con_out.protocol;
    system_table.boot_services = &boot_services;

    file_system.protocol.revision = 0x00010000;
    file_system.protocol.open_volume = fs_open_volume;

    image_file.assign(0x1000, 0);
    // These two are numbered before any handle a test adds. The numbers appear in log lines, so
    // another handle created ahead of them would shift the numbers that tests match.
    image_handle = add_handle();
    device_handle = add_handle();
    loaded_image.revision = 0x1000;
    loaded_image.system_table = &system_table;
    loaded_image.device_handle = device_handle;
    // Base and size are taken from the vector as it is now; resizing image_file later means
    // setting both again.
    loaded_image.image_base = image_file.data();
    loaded_image.image_size = image_file.size();
    loaded_image.image_code_type = EfiLoaderCode;
    loaded_image.image_data_type = EfiLoaderData;
    install(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    install(device_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system.protocol);
}

FakeFirmware::~FakeFirmware()
{
    // What is still in pools was not freed by the code under test. It is released here so that
    // such a test does not leak host memory too.
    for (auto& [p, size] : pools)
        std::free((void*)p);
    for (const Mapping& m : mappings_)
        munmap((void*)(uintptr_t)m.address, m.bytes);
    for (const Mapping& m : test_memory_)
        munmap((void*)(uintptr_t)m.address, m.bytes);
    for (const Mapping& m : host_regions_)
        munmap((void*)(uintptr_t)m.address, m.bytes);
    g_current = previous_;
}

FakeFirmware& FakeFirmware::current()
{
    // A reference must be returned and there is no state to answer from, so the process ends here
    // instead of noting a test failure.
    if (!g_current) {
        std::fprintf(stderr, "fake firmware called with no FakeFirmware in scope\n");
        std::abort();
    }
    return *g_current;
}

std::optional<efi_status_t> FakeFirmware::enter(const std::string& line)
{
    // Logged before any decision, so calls that are refused or scripted to fail also appear in
    // calls.
    calls.push_back(line);
    if (exited) {
        ADD_FAILURE() << "\"" << line << "\" after ExitBootServices";
        return EFI_UNSUPPORTED;
    }
    std::optional<efi_status_t> scripted;
    // Each matching rule counts the call, even when an earlier rule has already supplied the
    // status, so overlapping prefixes keep independent counts. Among rules that fire on the same
    // call, the one registered first wins.
    for (Failure& f : failures_) {
        if (line.compare(0, f.prefix.size(), f.prefix) != 0)
            continue;
        f.seen++;
        if (!scripted && (f.n == 0 || f.seen == f.n))
            scripted = f.status;
    }
    return scripted;
}

void FakeFirmware::fail_nth(const std::string& prefix, int n, efi_status_t status)
{
    // Matches are counted from this registration on, not from the start of the log. An n of 2
    // fails only the second matching call; 0 fails each of them.
    failures_.push_back({prefix, n, status});
}

void FakeFirmware::poison()
{
    exited = true;
    // Treats what follows the header as an array of pointers, so the table must hold only
    // pointer-sized members there. Code that saved a service pointer before the exit still reaches
    // the real function, where enter() reports it because exited is set.
    void** slot = (void**)((uint8_t*)&boot_services + sizeof boot_services.hdr);
    void** end = (void**)((uint8_t*)&boot_services + sizeof boot_services);
    for (; slot < end; slot++)
        *slot = (void*)poisoned_service;
    con_out.protocol.output_string = (decltype(con_out.protocol.output_string))(void*)poisoned_service;
}

// ---- memory ---------------------------------------------------------------

bool FakeFirmware::map_fixed(uint64_t address, uint64_t bytes, std::vector<Mapping>& into)
{
    if (address == 0 || address % EFI_PAGE_SIZE || bytes == 0)
        return false;
    bytes = (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    // The first test catches a sum that wraps; the second keeps the range in the 47-bit user half
    // of the x86-64 address space. Pages beyond it can exist in the firmware's map but get no host
    // memory.
    if (address + bytes < address || address + bytes > 0x7fffffffffffull)
        return false;
    // Plain MAP_FIXED would silently replace a host mapping already there, such as the test's own
    // heap or code. MAP_NORESERVE lets large ranges be mapped without setting swap aside for them.
    void* p = mmap((void*)(uintptr_t)address, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may put the
    // mapping elsewhere.
    if (p != (void*)(uintptr_t)address) {
        munmap(p, bytes);
        return false;
    }
    into.push_back({address, bytes});
    return true;
}

bool FakeFirmware::host_backed(uint64_t address, uint64_t bytes) const
{
    // The range must fit inside a single mapping. The comparison uses differences so that no sum
    // can wrap: for 0x4000 bytes at 0x10000, a request of 0x2000 at 0x13000 fails because 0x3000
    // exceeds 0x2000.
    for (const auto* list : {&host_regions_, &test_memory_})
        for (const Mapping& m : *list)
            if (address >= m.address && bytes <= m.bytes && address - m.address <= m.bytes - bytes)
                return true;
    return false;
}

bool FakeFirmware::writable(uint64_t address, uint64_t bytes) const
{
    // Only page blocks can lack host memory, and allocate_pages settled that in backed when the
    // block was made.
    for (const PageBlock& b : page_blocks)
        if (address >= b.address && address < b.address + b.pages * EFI_PAGE_SIZE)
            return b.backed;
    (void)bytes;
    return true; // pool, the test's own memory, the host's
}

uint64_t FakeFirmware::add_host_region(uint64_t bytes, uint32_t type)
{
    // Rounds up to whole pages, so 4097 bytes become 8192 and the page count in the map covers
    // them all.
    bytes = (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        ADD_FAILURE() << "no host memory for a region of " << bytes << " bytes";
        return 0;
    }
    uint64_t address = (uint64_t)(uintptr_t)p;
    host_regions_.push_back({address, bytes});
    // The map gets the address the host kernel chose, so pages claimed from this region have real
    // memory behind them.
    map.push_back({address, bytes / EFI_PAGE_SIZE, type});
    return address;
}

bool FakeFirmware::host_memory_at(uint64_t address, uint64_t bytes)
{
    // Kept in test_memory_ and not in mappings_, so freeing a page block at the same address does
    // not unmap it. The firmware's map is not changed.
    return map_fixed(address, bytes, test_memory_);
}

const FakeFirmware::PageBlock* FakeFirmware::block_at(uint64_t address) const
{
    for (const PageBlock& b : page_blocks)
        if (b.address == address)
            return &b;
    return nullptr;
}

uint64_t FakeFirmware::pool_bytes_live() const
{
    uint64_t n = 0;
    for (auto& [p, size] : pools)
        n += size;
    return n;
}

efi_status_t FakeFirmware::allocate_pages(uint64_t address, uint64_t pages, uint32_t type)
{
    if (pages == 0 || address % EFI_PAGE_SIZE)
        return EFI_NOT_FOUND;
    // Keeps the end computed below from wrapping past 2^64.
    if (pages > (~0ull - address) / EFI_PAGE_SIZE)
        return EFI_NOT_FOUND;
    uint64_t end = address + pages * EFI_PAGE_SIZE;
    // Every byte in conventional memory (possibly several descriptors).
    uint64_t at = address;
    // Steps from descriptor to descriptor. With conventional memory at 0x1000-0x3000 and
    // 0x3000-0x5000, a claim of 0x2000-0x4000 moves at to 0x3000, then to 0x5000, and passes. A
    // gap or a region in use ends the search before anything has been changed.
    while (at < end) {
        auto r = std::find_if(map.begin(), map.end(), [&](const Region& x) {
            return x.type == EfiConventionalMemory && at >= x.start && at < x.end();
        });
        if (r == map.end())
            return EFI_NOT_FOUND;
        at = r->end();
    }
    std::vector<Region> carved;
    for (const Region& r : map) {
        if (r.type != EfiConventionalMemory || r.end() <= address || r.start >= end) {
            carved.push_back(r);
            continue;
        }
        // Splits a touched descriptor into as many as three: 16 pages at 0x10000 with 4 claimed at
        // 0x14000 become 4, 4 and 8 pages. A claim across two descriptors stays two pieces of the
        // new type.
        uint64_t lo = std::max(r.start, address), hi = std::min(r.end(), end);
        if (r.start < lo)
            carved.push_back({r.start, (lo - r.start) / EFI_PAGE_SIZE, r.type, r.attribute});
        carved.push_back({lo, (hi - lo) / EFI_PAGE_SIZE, type, r.attribute});
        if (hi < r.end())
            carved.push_back({hi, (r.end() - hi) / EFI_PAGE_SIZE, r.type, r.attribute});
    }
    map = std::move(carved);
    // Existing host memory is tried first, because mapping over it would be refused. When neither
    // works the claim still succeeds, but as a block known only to the map, which file_read must
    // not write to.
    bool backed = host_backed(address, pages * EFI_PAGE_SIZE) || map_fixed(address, pages * EFI_PAGE_SIZE, mappings_);
    if (backed && fill_new_pages)
        std::memset((void*)(uintptr_t)address, 0xcc, pages * EFI_PAGE_SIZE); // pages are not cleared
    page_blocks.push_back({address, pages, type, backed});
    map_key++;
    return EFI_SUCCESS;
}

efi_status_t FakeFirmware::free_pages(uint64_t address, uint64_t pages)
{
    // Address and page count must both match one allocation, so the model frees whole blocks only.
    auto b = std::find_if(page_blocks.begin(), page_blocks.end(),
                          [&](const PageBlock& x) { return x.address == address && x.pages == pages; });
    if (b == page_blocks.end()) {
        ADD_FAILURE() << "FreePages " << hex(address) << " " << pages << ", which is no allocated block";
        return EFI_NOT_FOUND;
    }
    uint64_t end = address + pages * EFI_PAGE_SIZE;
    // Turns back every piece of the block, since a claim may have been carved from several
    // descriptors. Neighbours are not merged again, so the map can stay longer than it was before
    // the allocation.
    for (Region& r : map)
        if (r.type == b->type && r.start >= address && r.end() <= end)
            r.type = EfiConventionalMemory;
    // Unmaps only memory that was mapped for this block; host regions and the test's own memory
    // last until the destructor.
    for (auto m = mappings_.begin(); m != mappings_.end(); ++m)
        if (m->address == address) {
            munmap((void*)(uintptr_t)m->address, m->bytes);
            mappings_.erase(m);
            break;
        }
    // Erased last because the type is read through b above.
    page_blocks.erase(b);
    map_key++;
    return EFI_SUCCESS;
}

efi_status_t FakeFirmware::get_memory_map(efi_uintn_t* size, efi_memory_descriptor* buffer, efi_uintn_t* key,
                                          efi_uintn_t* descriptor_size_out, uint32_t* version)
{
    if (!size)
        return EFI_INVALID_PARAMETER;
    // Works on a copy, so that the pool entries are listed in this answer without becoming part of
    // the map.
    std::vector<Region> all = map;
    if (pool_in_map)
        for (auto& [p, id] : pool_ids_)
            all.push_back({POOL_AREA + id * 2 * EFI_PAGE_SIZE, 1, EfiLoaderData});
    uint64_t needed = all.size() * descriptor_size;
    // Written even when the buffer turns out too small, since a caller needs it to add room for
    // further descriptors. A scripted reported_descriptor_size changes only what is told, not the
    // spacing used below.
    if (descriptor_size_out)
        *descriptor_size_out = reported_descriptor_size.value_or(descriptor_size);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // These are required only for a call that fills the buffer; the sizing call may leave out all
    // but size.
    if (!buffer || !key || !descriptor_size_out || !version)
        return EFI_INVALID_PARAMETER;
    uint8_t* out = (uint8_t*)buffer;
    for (const Region& r : all) {
        // Entries are descriptor_size apart, which must be at least the size of the structure.
        // With 48, each has 40 bytes of data and 8 of filler, so a reader that steps by its own
        // structure size runs into the filler.
        std::memset(out, DESCRIPTOR_FILL, descriptor_size);
        efi_memory_descriptor d{};
        d.type = r.type;
        d.physical_start = r.start;
        d.number_of_pages = r.pages;
        d.attribute = r.attribute;
        std::memcpy(out, &d, sizeof d);
        out += descriptor_size;
    }
    *size = needed;
    *key = map_key;
    *version = descriptor_version;
    return EFI_SUCCESS;
}

void FakeFirmware::grow_map(int descriptors)
{
    // grown_ is not reset between calls, so each descriptor gets a new address: the first at
    // 0x600000000000, the next at 0x600000002000. The page left between them keeps them from being
    // adjacent.
    for (int i = 0; i < descriptors; i++)
        map.push_back({GROWTH_AREA + grown_++ * 2 * EFI_PAGE_SIZE, 1, EfiBootServicesData});
    if (descriptors > 0)
        map_key++;
}

void* FakeFirmware::pool_allocate(uint64_t size)
{
    // malloc(0) may return null, which would look like exhausted memory, so one byte is asked for.
    // The size recorded below is still 0.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    std::memset(p, 0xcc, size); // pool memory is not cleared
    pools[(uintptr_t)p] = size;
    // Ids only count up, so a freed block's place in the map is not given to a later block.
    pool_ids_[(uintptr_t)p] = next_pool_id_++;
    map_key++;
    return p;
}

bool FakeFirmware::pool_free(void* p)
{
    auto it = pools.find((uintptr_t)p);
    if (it == pools.end())
        return false;
    pools.erase(it);
    pool_ids_.erase((uintptr_t)p);
    std::free(p);
    map_key++;
    return true;
}

// ---- handles --------------------------------------------------------------

efi_handle_t FakeFirmware::add_handle()
{
    // A handle is the address of this heap object, which does not move when the vector grows.
    handles_.push_back(std::make_unique<Handle>());
    handles_.back()->number = next_handle_++;
    return handles_.back().get();
}

FakeFirmware::Handle* FakeFirmware::find_handle(efi_handle_t h) const
{
    // Compares addresses and never looks inside h, so a handle that is null or made up is just not
    // found.
    for (const auto& x : handles_)
        if (x.get() == h)
            return x.get();
    return nullptr;
}

int FakeFirmware::handle_number(efi_handle_t h) const
{
    Handle* x = find_handle(h);
    return x ? x->number : 0;
}

void FakeFirmware::install(efi_handle_t h, const efi_guid_t& protocol, void* interface)
{
    Handle* x = find_handle(h);
    // On failure this returns from install only; the caller carries on without the protocol.
    ASSERT_NE(x, nullptr);
    // The interface is stored as given and not owned: it may be null, and otherwise must live as
    // long as the handle is used.
    x->protocols.push_back({protocol, interface});
}

void FakeFirmware::uninstall(efi_handle_t h, const efi_guid_t& protocol)
{
    Handle* x = find_handle(h);
    ASSERT_NE(x, nullptr);
    auto& v = x->protocols;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return guid_equal(p.first, protocol); }), v.end());
}

void* FakeFirmware::protocol_of(efi_handle_t h, const efi_guid_t& guid, bool* found) const
{
    *found = false;
    Handle* x = find_handle(h);
    if (!x)
        return nullptr;
    for (auto& [g, p] : x->protocols)
        if (guid_equal(g, guid)) {
            *found = true;
            return p;
        }
    return nullptr;
}

std::vector<efi_handle_t> FakeFirmware::handles_with(const efi_guid_t& guid) const
{
    std::vector<efi_handle_t> out;
    // Handles come out in the order they were created, and one that carries the protocol twice is
    // listed once. add_uga depends on that order.
    for (const auto& x : handles_)
        for (auto& [g, p] : x->protocols)
            if (guid_equal(g, guid)) {
                out.push_back(x.get());
                break;
            }
    return out;
}

FakeGop& FakeFirmware::add_gop(uint32_t width, uint32_t height, uint32_t pixel_format,
                               uint32_t pixels_per_scan_line, uint64_t frame_buffer_base, bool console_handle)
{
    auto gop = std::make_unique<FakeGop>();
    // Members not set below become null, and a call to one of them through host_efi_call_thunk is
    // reported as a failure.
    std::memset(&gop->protocol, 0, sizeof gop->protocol);
    gop->protocol.query_mode = gop_query_mode;
    gop->protocol.mode = &gop->mode;
    gop->mode = {};
    gop->mode.max_mode = 4;
    // Not 0, so code that queries mode 0 without reading the current mode number is caught by
    // gop_query_mode.
    gop->mode.mode = 2;
    gop->mode.info = &gop->info;
    gop->mode.size_of_info = sizeof gop->info;
    gop->mode.frame_buffer_base = frame_buffer_base;
    // Counts whole scan lines, at four bytes a pixel whatever the format: 768 lines of 1056 pixels
    // give 3244032 bytes, even if only 1024 of each line are visible.
    gop->mode.frame_buffer_size = (uint64_t)height * pixels_per_scan_line * 4;
    gop->info = {};
    gop->info.horizontal_resolution = width;
    gop->info.vertical_resolution = height;
    gop->info.pixel_format = (efi_graphics_pixel_format)pixel_format;
    gop->info.pixels_per_scan_line = pixels_per_scan_line;
    efi_handle_t h = add_handle();
    gop->handle_number = handle_number(h);
    install(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop->protocol);
    if (console_handle)
        install(h, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    // The object stays where it is on the heap, so the returned reference holds when more adapters
    // are added.
    gops_.push_back(std::move(gop));
    return *gops_.back();
}

FakeUga& FakeFirmware::add_uga(uint32_t width, uint32_t height, bool pci_handle)
{
    auto uga = std::make_unique<FakeUga>();
    std::memset(&uga->protocol, 0, sizeof uga->protocol);
    uga->protocol.get_mode = uga_get_mode;
    uga->width = width;
    uga->height = height;
    // A PCI adapter's handle carries PCI I/O (without a ROM) beside UGA.
    efi_handle_t h;
    if (pci_handle) {
        add_pci(0x1234, 0x1111, {});
        // add_pci creates its handle after all earlier ones, so the last match is the one just
        // made.
        h = handles_with(EFI_PCI_IO_PROTOCOL_GUID).back();
    } else {
        h = add_handle();
    }
    uga->handle_number = handle_number(h);
    install(h, EFI_UGA_DRAW_PROTOCOL_GUID, &uga->protocol);
    ugas_.push_back(std::move(uga));
    return *ugas_.back();
}

void FakePciIo::set_ids(uint16_t vendor, uint16_t device_id)
{
    // Configuration space is little-endian, as is an x86 host, so a plain copy gives the right
    // bytes: 0x1234 is stored as 34 12.
    std::memcpy(config + 0, &vendor, 2);
    std::memcpy(config + 2, &device_id, 2);
}

void FakePciIo::set_rom(std::vector<uint8_t> bytes)
{
    rom = std::move(bytes);
    // Size and pointer are taken from the vector's storage, so a ROM must be changed through this
    // function to keep them in step. An empty one gives a null pointer.
    protocol.rom_size = rom.size();
    protocol.rom_image = rom.empty() ? nullptr : rom.data();
}

FakePciIo& FakeFirmware::add_pci(uint16_t vendor, uint16_t device_id, std::vector<uint8_t> rom)
{
    auto pci = std::make_unique<FakePciIo>();
    std::memset(&pci->protocol, 0, sizeof pci->protocol);
    pci->protocol.attributes = pci_attributes;
    pci->protocol.pci.read = pci_config_read;
    pci->protocol.get_location = pci_get_location;
    pci->set_ids(vendor, device_id);
    pci->set_rom(std::move(rom));
    efi_handle_t h = add_handle();
    pci->handle_number = handle_number(h);
    // Taken from the handle number, so adapters differ in location although device and function
    // are the same for all.
    pci->bus = (uint64_t)pci->handle_number;
    pci->device = 3;
    pci->function = 1;
    install(h, EFI_PCI_IO_PROTOCOL_GUID, &pci->protocol);
    pcis_.push_back(std::move(pci));
    return *pcis_.back();
}

// ---- files and load options -----------------------------------------------

int FakeFirmware::open_files() const
{
    int n = 0;
    // Adds the flag as 0 or 1. Root directories are in the list too, so a volume left open counts.
    for (const auto& f : opened)
        n += f->open;
    return n;
}

void FakeFirmware::set_load_options(const std::u16string& text, std::optional<uint32_t> size_in_bytes)
{
    load_options_.assign(text.begin(), text.end());
    load_options_.push_back(0);
    // Set again on each call, as refilling the buffer can move it. By default the size includes
    // the terminator, so "abc" gives 8 bytes; a test can pass another size to cut the text short
    // or leave the terminator out.
    loaded_image.load_options = load_options_.data();
    loaded_image.load_options_size = size_in_bytes.value_or((uint32_t)(load_options_.size() * 2));
}

// ---- the log --------------------------------------------------------------

size_t FakeFirmware::count(const std::string& prefix) const
{
    return matching(prefix).size();
}

std::vector<std::string> FakeFirmware::matching(const std::string& prefix) const
{
    std::vector<std::string> out;
    // The prefix is plain text, not a word: "Open" also matches "OpenVolume", while "Open " with
    // the space matches only file opens. Likewise "PciRead #1" matches handle 12.
    for (const std::string& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0)
            out.push_back(c);
    return out;
}

long FakeFirmware::index_of(const std::string& prefix, size_t from) const
{
    // Passing one more than an earlier result as from finds the next match, which is how the order
    // of calls can be checked.
    for (size_t i = from; i < calls.size(); i++)
        if (calls[i].compare(0, prefix.size(), prefix) == 0)
            return (long)i;
    return -1;
}

std::string FakeFirmware::console_text() const
{
    std::string s;
    // Keeps only the low byte of each unit: ASCII comes through unchanged, but U+2592 turns into
    // 0x92.
    for (const std::u16string& u : console)
        for (char16_t c : u)
            s.push_back((char)(c & 0xff));
    return s;
}

// ---- helpers --------------------------------------------------------------

bool guid_equal(const efi_guid_t& a, const efi_guid_t& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string guid_name(const efi_guid_t& g)
{
    for (const KnownGuid& k : known_guids)
        if (guid_equal(*k.guid, g))
            return k.name;
    return hex(g.data1);
}

std::string hex(uint64_t v)
{
    char b[24];
    // The longest result is "0x", 16 digits and the terminator, 19 bytes, which fits the buffer.
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

std::string utf8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xf400 + 0x200 = U+1F600, and i skips
        // the second half. A surrogate without its partner becomes U+FFFD below, so the result is
        // still valid UTF-8.
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
            c = 0x10000 + ((c & 0x3ff) << 10) + (s[i + 1] & 0x3ff);
            i++;
        } else if (c >= 0xd800 && c <= 0xdfff) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            // The lead byte's top bits give the length and each later byte carries six bits:
            // U+00E9 becomes c3 a9.
            out.push_back((char)(0xc0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xe0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
            out.push_back((char)(0x80 | (c & 0x3f)));
        } else {
            out.push_back((char)(0xf0 | (c >> 18)));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3f)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3f)));
            out.push_back((char)(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::u16string utf16(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        uint8_t b = (uint8_t)s[i];
        uint32_t c;
        size_t n;
        // The lead byte alone sets the length, so the input is taken to be well-formed UTF-8, such
        // as utf8() produces.
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xe0) == 0xc0) {
            c = b & 0x1f;
            n = 2;
        } else if ((b & 0xf0) == 0xe0) {
            c = b & 0x0f;
            n = 3;
        } else {
            c = b & 0x07;
            n = 4;
        }
        // The bound stops a sequence cut off at the end of the string from reading past it; i then
        // lands beyond the end and the outer loop stops.
        for (size_t k = 1; k < n && i + k < s.size(); k++)
            c = (c << 6) | ((uint8_t)s[i + k] & 0x3f);
        i += n;
        // The reverse of the joining in utf8(): U+1F600 leaves 0xf600, whose upper bits give D83D
        // and lower ten bits DE00.
        if (c >= 0x10000) {
            out.push_back((char16_t)(0xd800 + ((c - 0x10000) >> 10)));
            out.push_back((char16_t)(0xdc00 + ((c - 0x10000) & 0x3ff)));
        } else {
            out.push_back((char16_t)c);
        }
    }
    return out;
}

} // namespace host::efi
