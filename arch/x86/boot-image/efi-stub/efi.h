// The UEFI types the EFI stub uses: status codes, the system table, the boot
// services table, and the protocols it opens (loaded image, simple file
// system and file, text output, graphics output, UGA draw, PCI I/O), in the
// x64 binding of the UEFI specification: natural alignment, 8-byte pointers
// and UINTN, the Microsoft calling convention for every service.
//
// Only the members the stub calls are given their full types; the other
// slots keep their place as plain pointers, so every offset matches the
// firmware's table. The static_asserts below pin the offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives the stub typed access to firmware tables by laying C structs over memory the firmware
// owns. The path starts at efi_system_table, whose boot_services pointer leads to the service
// table; handle_protocol there turns a handle and a GUID into a pointer to one of the protocol
// structs. Protocol functions take that struct as their first argument, return an efi_status_t and
// pass data out through pointers. Member order and width are the contract: moving a pinned member
// stops the build at the layout checks.
#define EFIAPI __attribute__((ms_abi))

typedef uint64_t efi_status_t;
typedef uint64_t efi_uintn_t;
// Opaque: a handle is passed back to the firmware, not dereferenced. To reach data behind it, ask
// handle_protocol for an interface.
typedef void* efi_handle_t;
typedef uint64_t efi_physical_addr_t;
// One UTF-16 code unit. Ordinary wide literals do not fit where wchar_t has four bytes, as on
// Linux targets.
typedef uint16_t efi_char16_t;

// ---------------------------------------------------------------------------
// Status codes. Errors have the top bit set.
constexpr efi_status_t EFI_ERROR_BIT = 1ull << 63;
// Warnings are nonzero with the top bit clear, so a comparison with EFI_SUCCESS is stricter than
// efi_error.
constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status_t EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// For calls that take a size by pointer, such as get_memory_map or get_info, this is a normal
// first answer: the firmware has stored the needed size, and the caller retries with a larger
// buffer.
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status_t EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status_t EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr efi_status_t EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

// Tests bit 63 alone: EFI_NOT_FOUND, 0x800000000000000e, gives true, while a warning with value 1
// gives false.
static inline bool efi_error(efi_status_t s) { return (s & EFI_ERROR_BIT) != 0; }

// ---------------------------------------------------------------------------
struct efi_guid_t {
    // The first three fields are little-endian numbers and data4 is plain bytes, so a data1 of
    // 0x5b1b31a1 lies in memory as a1 31 1b 5b.
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: this goes to get_info as information_type and selects efi_file_info as the
// record returned.
constexpr efi_guid_t EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr efi_guid_t EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
// Marks handles that serve as console output; no interface struct in this header belongs to it.
constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid_t EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// ---------------------------------------------------------------------------
// Memory.
enum efi_memory_type : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    // Boot-services code and data become free memory once exit_boot_services has succeeded,
    // whereas the two runtime types must stay intact for later firmware calls.
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    // Free memory, the type to look for when choosing a place to allocate.
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
};

// The type decides how allocate_pages reads *memory on entry: ignored for AllocateAnyPages, the
// highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. On
// success *memory holds the start in each case.
enum efi_allocate_type : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

enum efi_locate_search_type : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// The firmware interface counts pages in this unit whatever page size the processor maps with;
// 5000 bytes therefore need 2 pages.
constexpr uint64_t EFI_PAGE_SIZE = 4096;

// One descriptor of GetMemoryMap; the firmware's stride (descriptor size)
// may be larger than this record.
struct efi_memory_descriptor {
    // Kept as a plain number because firmware may report types outside efi_memory_type. Step
    // through a map by the reported stride: with a stride of 48 the third descriptor starts at
    // byte 96, while array indexing would read from byte 80.
    uint32_t type;
    // Spells out the gap that aligns physical_start to offset 8.
    uint32_t pad;
    efi_physical_addr_t physical_start;
    uint64_t virtual_start;
    // The range ends at physical_start + number_of_pages * 4096: 16 pages from 0x100000 end at
    // 0x110000, exclusive.
    uint64_t number_of_pages;
    uint64_t attribute;
};

// ---------------------------------------------------------------------------
struct efi_table_header {
    uint64_t signature;
    uint32_t revision;
    // Length of the whole table that begins with this header, not of the 24-byte header itself;
    // the CRC covers that many bytes.
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};

// Stored little-endian, the low byte 0x49 comes first, so the text reads forwards in memory.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

// Declared ahead because the system table holds pointers to both before their layouts are given.
struct efi_simple_text_output_protocol;
struct efi_boot_services;

struct efi_system_table {
    struct efi_table_header hdr;
    efi_char16_t* firmware_vendor;
    // Four bytes of padding follow, since the next handle needs 8-byte alignment and so starts at
    // offset 40.
    uint32_t firmware_revision;
    efi_handle_t console_in_handle;
    void* con_in;
    efi_handle_t console_out_handle;
    // Usable until boot services end; text output is a boot-time protocol.
    struct efi_simple_text_output_protocol* con_out;
    efi_handle_t standard_error_handle;
    struct efi_simple_text_output_protocol* std_err;
    void* runtime_services;
    // Must not be called through after exit_boot_services succeeds.
    struct efi_boot_services* boot_services;
    // Number of entries in configuration_table, which is untyped here and has to be cast before it
    // can be walked.
    efi_uintn_t number_of_table_entries;
    void* configuration_table;
};

// The boot services the stub calls, as function types.
typedef efi_status_t(EFIAPI* efi_allocate_pages_fn)(efi_allocate_type type, efi_memory_type memory_type,
                                                    efi_uintn_t pages, efi_physical_addr_t* memory);
// Takes the start address and page count of the allocation; the count is in pages, not bytes.
typedef efi_status_t(EFIAPI* efi_free_pages_fn)(efi_physical_addr_t memory, efi_uintn_t pages);
// memory_map_size is in bytes and works both ways: buffer size on entry, map size on return. The
// key identifies this state of the map, and a later allocation or free can make it stale.
typedef efi_status_t(EFIAPI* efi_get_memory_map_fn)(efi_uintn_t* memory_map_size,
                                                    efi_memory_descriptor* memory_map, efi_uintn_t* map_key,
                                                    efi_uintn_t* descriptor_size, uint32_t* descriptor_version);
// Sized in bytes, unlike allocate_pages. The matching free_pool needs just the pointer, so the two
// kinds of allocation must not be mixed.
typedef efi_status_t(EFIAPI* efi_allocate_pool_fn)(efi_memory_type pool_type, efi_uintn_t size, void** buffer);
typedef efi_status_t(EFIAPI* efi_free_pool_fn)(void* buffer);
typedef efi_status_t(EFIAPI* efi_handle_protocol_fn)(efi_handle_t handle, const efi_guid_t* protocol,
                                                     void** interface);
// buffer_size counts bytes, not handles: three handles need 24. With ByProtocol the protocol
// argument selects the handles and search_key is unused.
typedef efi_status_t(EFIAPI* efi_locate_handle_fn)(efi_locate_search_type search_type, const efi_guid_t* protocol,
                                                   void* search_key, efi_uintn_t* buffer_size,
                                                   efi_handle_t* buffer);
// Succeeds only with the key of the current memory map. Fetch the map last, with no allocation in
// between, and fetch it again if the key is refused.
typedef efi_status_t(EFIAPI* efi_exit_boot_services_fn)(efi_handle_t image_handle, efi_uintn_t map_key);

// After the 24-byte header each slot takes 8 bytes, so slot n lies at 24 + 8n: handle_protocol is
// slot 16, at 152. Removing or reordering an unused slot would make later calls enter the wrong
// service.
struct efi_boot_services {
    struct efi_table_header hdr;
    void* raise_tpl;
    void* restore_tpl;
    efi_allocate_pages_fn allocate_pages;
    efi_free_pages_fn free_pages;
    efi_get_memory_map_fn get_memory_map;
    efi_allocate_pool_fn allocate_pool;
    efi_free_pool_fn free_pool;
    void* create_event;
    void* set_timer;
    void* wait_for_event;
    void* signal_event;
    void* close_event;
    void* check_event;
    void* install_protocol_interface;
    void* reinstall_protocol_interface;
    void* uninstall_protocol_interface;
    efi_handle_protocol_fn handle_protocol;
    // An unused slot that still takes its 8 bytes; without it locate_handle would move from 176 to
    // 168.
    void* reserved;
    void* register_protocol_notify;
    efi_locate_handle_fn locate_handle;
    void* locate_device_path;
    void* install_configuration_table;
    void* load_image;
    void* start_image;
    void* exit;
    void* unload_image;
    efi_exit_boot_services_fn exit_boot_services;
    void* get_next_monotonic_count;
    void* stall;
    void* set_watchdog_timer;
    void* connect_controller;
    void* disconnect_controller;
    void* open_protocol;
    void* close_protocol;
    void* open_protocol_information;
    void* protocols_per_handle;
    void* locate_handle_buffer;
    // To call an untyped slot like this one, first replace its void* with the exact function type,
    // including EFIAPI; the size and offset stay the same.
    void* locate_protocol;
    void* install_multiple_protocol_interfaces;
    void* uninstall_multiple_protocol_interfaces;
    void* calculate_crc32;
    void* copy_mem;
    void* set_mem;
    void* create_event_ex;
};

// ---------------------------------------------------------------------------
// Protocols.
struct efi_simple_text_output_protocol {
    void* reset;
    // The string must end in a zero unit, and a new line needs both carriage return and line feed.
    efi_status_t(EFIAPI* output_string)(struct efi_simple_text_output_protocol* self, const efi_char16_t* string);
    void* test_string;
    void* query_mode;
    void* set_mode;
    void* set_attribute;
    void* clear_screen;
    void* set_cursor_position;
    void* enable_cursor;
    void* mode;
};

// Describes the running image itself. The 4-byte revision and load_options_size are each followed
// by 4 bytes of padding, which the offset checks confirm.
struct efi_loaded_image_protocol {
    uint32_t revision;
    efi_handle_t parent_handle;
    struct efi_system_table* system_table;
    efi_handle_t device_handle;
    void* file_path;
    void* reserved;
    // In bytes, so half of it is the number of UTF-16 units; efi_cmdline_to_utf8 uses that as its
    // bound and does not rely on a terminator.
    uint32_t load_options_size;
    void* load_options;
    void* image_base;
    uint64_t image_size;
    // Two 4-byte enums share the slot at 80 to 87. The fixed uint32_t base of the enum keeps
    // unload at 88.
    efi_memory_type image_code_type;
    efi_memory_type image_data_type;
    void* unload;
};

struct efi_file_protocol;

struct efi_simple_file_system_protocol {
    uint64_t revision;
    // Returns the volume's root directory as a file handle, which the caller closes when finished.
    efi_status_t(EFIAPI* open_volume)(struct efi_simple_file_system_protocol* self, struct efi_file_protocol** root);
};

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct efi_file_protocol {
    uint64_t revision;
    // The name is resolved relative to self, and the result is a separate handle with its own
    // close.
    efi_status_t(EFIAPI* open)(struct efi_file_protocol* self, struct efi_file_protocol** new_handle,
                               const efi_char16_t* file_name, uint64_t open_mode, uint64_t attributes);
    efi_status_t(EFIAPI* close)(struct efi_file_protocol* self);
    void* delete_file;
    // buffer_size holds the room on entry and the bytes read on return, so zero with success means
    // the end of the file.
    efi_status_t(EFIAPI* read)(struct efi_file_protocol* self, efi_uintn_t* buffer_size, void* buffer);
    void* write;
    void* get_position;
    void* set_position;
    // The record has variable length: the first call may answer EFI_BUFFER_TOO_SMALL and store the
    // size to allocate.
    efi_status_t(EFIAPI* get_info)(struct efi_file_protocol* self, const efi_guid_t* information_type,
                                   efi_uintn_t* buffer_size, void* buffer);
    void* set_info;
    void* flush;
};

struct efi_time {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    // Keeps nanosecond at offset 8; together with pad2 it makes the record exactly 16 bytes.
    uint8_t pad1;
    uint32_t nanosecond;
    int16_t time_zone;
    uint8_t daylight;
    uint8_t pad2;
};

struct efi_file_info {
    // Size of this record including its name, not of the file. The content length is file_size,
    // and physical_size is the space taken on the volume.
    uint64_t size;
    uint64_t file_size;
    uint64_t physical_size;
    struct efi_time create_time;
    struct efi_time last_access_time;
    struct efi_time modification_time;
    uint64_t attribute;
    // Adds nothing to sizeof, which is 80. A six-letter name with its zero takes 14 more bytes, so
    // that record needs 94.
    efi_char16_t file_name[];
};

enum efi_graphics_pixel_format : uint32_t {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // The one format for which pixel_information holds meaningful masks.
    PixelBitMask = 2,
    // Such a mode has no linear frame buffer to draw in directly.
    PixelBltOnly = 3,
};

struct efi_pixel_bitmask {
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
};

struct efi_graphics_output_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    efi_graphics_pixel_format pixel_format;
    struct efi_pixel_bitmask pixel_information;
    // Can exceed horizontal_resolution, so rows must be stepped by this: a 1366-pixel row padded
    // to 1376 pixels of 4 bytes has a stride of 5504 bytes.
    uint32_t pixels_per_scan_line;
};

struct efi_graphics_output_protocol_mode {
    // Valid mode numbers run from 0 to max_mode - 1; the next field is the current one.
    uint32_t max_mode;
    uint32_t mode;
    struct efi_graphics_output_mode_information* info;
    efi_uintn_t size_of_info;
    efi_physical_addr_t frame_buffer_base;
    efi_uintn_t frame_buffer_size;
};

struct efi_graphics_output_protocol {
    // The firmware allocates the info record, and the caller releases it with free_pool.
    efi_status_t(EFIAPI* query_mode)(struct efi_graphics_output_protocol* self, uint32_t mode_number,
                                     efi_uintn_t* size_of_info, struct efi_graphics_output_mode_information** info);
    void* set_mode;
    void* blt;
    struct efi_graphics_output_protocol_mode* mode;
};

struct efi_uga_draw_protocol {
    // Reports dimensions, depth and refresh rate but no frame-buffer address, unlike the graphics
    // output mode.
    efi_status_t(EFIAPI* get_mode)(struct efi_uga_draw_protocol* self, uint32_t* horizontal_resolution,
                                   uint32_t* vertical_resolution, uint32_t* color_depth, uint32_t* refresh_rate);
    void* set_mode;
    void* blt;
};

// Sets the unit of the count argument: EfiPciIoWidthUint32 with a count of 2 transfers 8 bytes.
enum efi_pci_io_protocol_width : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

// Get and Supported deliver through the result pointer. Enable and Disable change just the bits
// passed, while Set replaces the current attributes.
enum efi_pci_io_protocol_attribute_operation : uint32_t {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
};

constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x8000;

struct efi_pci_io_protocol;

// Embedded by value in efi_pci_io_protocol, where its two pointers fill offsets 48 to 63.
struct efi_pci_io_protocol_config_access {
    efi_status_t(EFIAPI* read)(struct efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset,
                               efi_uintn_t count, void* buffer);
    void* write;
};

struct efi_pci_io_protocol {
    void* poll_mem;
    void* poll_io;
    void* mem_read;
    void* mem_write;
    void* io_read;
    void* io_write;
    struct efi_pci_io_protocol_config_access pci;
    void* copy_mem;
    void* map;
    void* unmap;
    void* allocate_buffer;
    void* free_buffer;
    void* flush;
    efi_status_t(EFIAPI* get_location)(struct efi_pci_io_protocol* self, efi_uintn_t* segment, efi_uintn_t* bus,
                                       efi_uintn_t* device, efi_uintn_t* function);
    efi_status_t(EFIAPI* attributes)(struct efi_pci_io_protocol* self,
                                     efi_pci_io_protocol_attribute_operation operation, uint64_t attributes,
                                     uint64_t* result);
    void* get_bar_attributes;
    void* set_bar_attributes;
    // Byte length of the image at rom_image.
    uint64_t rom_size;
    void* rom_image;
};

// ---------------------------------------------------------------------------
// Layout checks against the x64 binding.
#define EFI_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(struct type, field) == (off), #type "." #field " is not at " #off)

static_assert(sizeof(efi_guid_t) == 16, "EFI_GUID is 16 bytes");
static_assert(sizeof(struct efi_table_header) == 24, "EFI_TABLE_HEADER is 24 bytes");
// Checks this record, not the firmware's stride, which must still come from get_memory_map.
static_assert(sizeof(struct efi_memory_descriptor) == 40, "EFI_MEMORY_DESCRIPTOR is 40 bytes");
EFI_CHECK_OFFSET(efi_memory_descriptor, physical_start, 8);
EFI_CHECK_OFFSET(efi_memory_descriptor, number_of_pages, 24);
EFI_CHECK_OFFSET(efi_memory_descriptor, attribute, 32);

EFI_CHECK_OFFSET(efi_system_table, firmware_vendor, 24);
EFI_CHECK_OFFSET(efi_system_table, firmware_revision, 32);
EFI_CHECK_OFFSET(efi_system_table, con_out, 64);
EFI_CHECK_OFFSET(efi_system_table, runtime_services, 88);
EFI_CHECK_OFFSET(efi_system_table, boot_services, 96);
EFI_CHECK_OFFSET(efi_system_table, configuration_table, 112);
static_assert(sizeof(struct efi_system_table) == 120, "EFI_SYSTEM_TABLE is 120 bytes");

EFI_CHECK_OFFSET(efi_boot_services, allocate_pages, 40);
EFI_CHECK_OFFSET(efi_boot_services, free_pages, 48);
EFI_CHECK_OFFSET(efi_boot_services, get_memory_map, 56);
EFI_CHECK_OFFSET(efi_boot_services, allocate_pool, 64);
EFI_CHECK_OFFSET(efi_boot_services, free_pool, 72);
EFI_CHECK_OFFSET(efi_boot_services, handle_protocol, 152);
EFI_CHECK_OFFSET(efi_boot_services, locate_handle, 176);
EFI_CHECK_OFFSET(efi_boot_services, exit_boot_services, 232);
// Pinned although untyped: it catches a slot lost or added after exit_boot_services.
EFI_CHECK_OFFSET(efi_boot_services, locate_protocol, 320);
EFI_CHECK_OFFSET(efi_boot_services, create_event_ex, 368);
// 24 bytes of header and 44 slots of 8 bytes.
static_assert(sizeof(struct efi_boot_services) == 376, "EFI_BOOT_SERVICES is 376 bytes");

EFI_CHECK_OFFSET(efi_simple_text_output_protocol, output_string, 8);

EFI_CHECK_OFFSET(efi_loaded_image_protocol, parent_handle, 8);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, system_table, 16);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, device_handle, 24);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, load_options_size, 48);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, load_options, 56);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, image_base, 64);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, image_size, 72);
EFI_CHECK_OFFSET(efi_loaded_image_protocol, unload, 88);

EFI_CHECK_OFFSET(efi_simple_file_system_protocol, open_volume, 8);
EFI_CHECK_OFFSET(efi_file_protocol, open, 8);
EFI_CHECK_OFFSET(efi_file_protocol, close, 16);
EFI_CHECK_OFFSET(efi_file_protocol, read, 32);
EFI_CHECK_OFFSET(efi_file_protocol, get_info, 64);
static_assert(sizeof(struct efi_time) == 16, "EFI_TIME is 16 bytes");
EFI_CHECK_OFFSET(efi_file_info, file_size, 8);
EFI_CHECK_OFFSET(efi_file_info, attribute, 72);
EFI_CHECK_OFFSET(efi_file_info, file_name, 80);

static_assert(sizeof(struct efi_graphics_output_mode_information) == 36, "mode information is 36 bytes");
EFI_CHECK_OFFSET(efi_graphics_output_mode_information, pixel_format, 12);
EFI_CHECK_OFFSET(efi_graphics_output_mode_information, pixels_per_scan_line, 32);
EFI_CHECK_OFFSET(efi_graphics_output_protocol_mode, info, 8);
EFI_CHECK_OFFSET(efi_graphics_output_protocol_mode, frame_buffer_base, 24);
EFI_CHECK_OFFSET(efi_graphics_output_protocol_mode, frame_buffer_size, 32);
EFI_CHECK_OFFSET(efi_graphics_output_protocol, mode, 24);

EFI_CHECK_OFFSET(efi_pci_io_protocol, pci, 48);
EFI_CHECK_OFFSET(efi_pci_io_protocol, get_location, 112);
EFI_CHECK_OFFSET(efi_pci_io_protocol, attributes, 120);
EFI_CHECK_OFFSET(efi_pci_io_protocol, rom_size, 144);
EFI_CHECK_OFFSET(efi_pci_io_protocol, rom_image, 152);
// With the size fixed, a member added at the end is caught as well.
static_assert(sizeof(struct efi_pci_io_protocol) == 160, "EFI_PCI_IO_PROTOCOL is 160 bytes");
