// A UEFI firmware for host tests, written from the UEFI specification (x64
// binding): a real system table and boot-services table whose entries are
// this fake's Microsoft-convention functions, a memory map that allocations
// change, a handle database with the protocols the EFI stub opens, files
// with scripted reads, and a text console. Code under test reaches it as it
// reaches real firmware: through the tables and protocol interfaces.
//
// A test makes one FakeFirmware (it becomes the current one until it goes
// out of scope), scripts it through plain fields and helpers, runs the code
// and reads what happened:
//
//   calls     every service and protocol call in order, one line each:
//             "AllocatePool 10", "AllocatePages 0x1000000 16",
//             "FreePages 0x1000000 16", "GetMemoryMap 1320", "FreePool",
//             "LocateHandle GOP", "HandleProtocol #3 PciIo",
//             "ExitBootServices", "OutputString", "QueryMode #2",
//             "GetMode #4", "Attributes #5", "PciRead #5 0", "GetLocation #5",
//             "OpenVolume", "Open initrd.img", "GetInfo initrd.img 0",
//             "Read initrd.img 1048576", "Close initrd.img", "Close \" (the
//             root directory). Handles are numbered from #1 (the image).
//   console   the strings OutputString received, one per call.
//
// Memory. `map` is the firmware's memory map in its own order. AllocatePages
// (by address, the only kind the stub uses) succeeds when the pages lie in
// conventional memory and carves them out of the map; FreePages puts them
// back. Every allocation and release changes the map key. Page blocks are
// backed by host memory at the very same address (mmap) when the host can
// give it, and filled with 0xcc (firmware does not clear them; with
// fill_new_pages false they keep what the host memory held); otherwise
// the block exists only in the map, and the fake's own writes to it (file
// reads) are dropped. Below 2 GiB a Linux host gives it, also under
// AddressSanitizer (whose shadow starts just below 2 GiB). add_host_region()
// adds a region of host memory at whatever address the host chose (above
// 4 GiB on x86-64 Linux). Pool blocks are host heap blocks of the exact size
// (so a sanitizer sees overruns); with pool_in_map each live one also shows
// in the map as one EfiLoaderData descriptor after the scripted ones.
//
// Exit. ExitBootServices refuses a key that is not the current one (after
// map_changes_before_exit changes of its own, to make a key stale). Once it
// succeeds every boot-services slot and the console are poisoned: any later
// call fails the test.
//
// Odd firmware. descriptors_per_pool_allocation: every AllocatePool adds that
// many descriptors to the map for good (a pool that splits free memory).
// descriptors_at_refusal: a refused ExitBootServices leaves that many more
// descriptors behind. reported_descriptor_size: GetMemoryMap reports it as
// the descriptor size while it writes at descriptor_size. The added
// descriptors are one-page EfiBootServicesData ranges far above the rest.
//
// fail_nth(prefix, n, status): the n-th call (from 1) whose log line starts
// with prefix returns status without doing anything (0 = every such call).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"

// The call thunk of host tests: what the stub's efi_call_thunk does on the
// machine (function, then six arguments in our convention; the function is
// called in the Microsoft convention with them).
extern "C" uint64_t host_efi_call_thunk(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                        uint64_t a5, uint64_t a6);

namespace host::efi {

struct Region {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    uint64_t attribute = 0;
    // A range that would run past 2^64 ends there.
    uint64_t end() const { return pages > (~0ull - start) / EFI_PAGE_SIZE ? ~0ull : start + pages * EFI_PAGE_SIZE; }
};

// One scripted file of the boot volume.
struct FileSpec {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> file_size;    // FileSize reported (default: bytes.size())
    uint64_t deliver_at_most = ~0ull;     // short reads: at most this many bytes per Read
    int fail_read = 0;                    // this Read (from 1) fails with EFI_DEVICE_ERROR
    int overlong_read = 0;                // this Read reports 512 bytes more than it was asked
    int zero_read = 0;                    // this Read reports 0 bytes
    efi_status_t open_status = EFI_SUCCESS;
    efi_status_t size_query_status = EFI_BUFFER_TOO_SMALL; // GetInfo with no buffer
    std::optional<uint64_t> info_size;    // size the query reports (default: the real record's)
    int info_too_small = 0;               // GetInfo with a buffer answers BUFFER_TOO_SMALL this often
    efi_status_t info_status = EFI_SUCCESS;
};

class FakeFirmware;

// Protocol instances: the UEFI interface first, then the fake's state.
struct FakeGop {
    efi_graphics_output_protocol protocol;
    efi_graphics_output_protocol_mode mode;
    efi_graphics_output_mode_information info;
    efi_status_t query_status = EFI_SUCCESS;
    bool query_gives_no_info = false; // QueryMode succeeds with a null information pointer
    int handle_number = 0;
};

struct FakeUga {
    efi_uga_draw_protocol protocol;
    uint32_t width = 0, height = 0, depth = 32, refresh = 60;
    efi_status_t status = EFI_SUCCESS;
    int handle_number = 0;
};

struct FakePciIo {
    efi_pci_io_protocol protocol;
    uint8_t config[256] = {};
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    std::vector<uint8_t> rom;
    efi_status_t attributes_status = EFI_SUCCESS;
    efi_status_t vendor_status = EFI_SUCCESS; // Pci.Read at offset 0
    efi_status_t devid_status = EFI_SUCCESS;  // Pci.Read at offset 2
    efi_status_t location_status = EFI_SUCCESS;
    int handle_number = 0;
    void set_ids(uint16_t vendor, uint16_t device_id);
    // Sets RomImage / RomSize from rom (or to what is given).
    void set_rom(std::vector<uint8_t> bytes);
};

struct FakeFile {
    efi_file_protocol protocol;
    FakeFirmware* firmware = nullptr;
    std::string name; // as opened, UTF-8; "\" for the root directory
    FileSpec* spec = nullptr;
    bool root = false;
    bool open = true;
    uint64_t position = 0;
    int reads = 0;
    int info_calls = 0;
};

struct FakeFileSystem {
    efi_simple_file_system_protocol protocol;
    efi_status_t open_volume_status = EFI_SUCCESS;
};

struct TextOutput {
    efi_simple_text_output_protocol protocol;
};

class FakeFirmware {
public:
    FakeFirmware();
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware&) = delete;
    FakeFirmware& operator=(const FakeFirmware&) = delete;
    static FakeFirmware& current();

    // ---- the tables
    efi_system_table system_table{};
    efi_boot_services boot_services{};
    TextOutput con_out{};
    efi_handle_t image_handle = nullptr;
    efi_handle_t device_handle = nullptr; // the boot volume's (simple file system)
    efi_loaded_image_protocol loaded_image{};
    FakeFileSystem file_system{};
    std::vector<uint8_t> image_file;      // ImageBase points here

    // ---- memory
    std::vector<Region> map;
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    uint64_t map_key = 0x1000;
    bool pool_in_map = false;
    bool fill_new_pages = true;
    int map_changes_before_exit = 0;
    int descriptors_per_pool_allocation = 0;
    int descriptors_at_refusal = 0;
    std::optional<uint64_t> reported_descriptor_size;
    void grow_map(int descriptors);
    // Page blocks and pool blocks now allocated.
    struct PageBlock {
        uint64_t address, pages;
        uint32_t type;
        bool backed;
    };
    std::vector<PageBlock> page_blocks;
    std::map<uintptr_t, uint64_t> pools; // address -> size
    // A region of host memory, added to the map at its host address.
    uint64_t add_host_region(uint64_t bytes, uint32_t type = EfiConventionalMemory);
    // Host memory at exactly this address for the test's own use (the image,
    // a loader's page); false when the host cannot give it.
    bool host_memory_at(uint64_t address, uint64_t bytes);
    // The page block that starts at address, if any.
    const PageBlock* block_at(uint64_t address) const;
    uint64_t pool_bytes_live() const;

    // ---- the console
    std::vector<std::u16string> console;
    std::string console_text() const; // the units as bytes (ASCII messages), CR LF kept

    // ---- handles and protocols
    efi_handle_t add_handle();
    int handle_number(efi_handle_t h) const;
    void install(efi_handle_t h, const efi_guid_t& protocol, void* interface);
    void uninstall(efi_handle_t h, const efi_guid_t& protocol);
    FakeGop& add_gop(uint32_t width, uint32_t height, uint32_t pixel_format, uint32_t pixels_per_scan_line,
                     uint64_t frame_buffer_base, bool console_handle);
    FakeUga& add_uga(uint32_t width, uint32_t height, bool pci_handle);
    FakePciIo& add_pci(uint16_t vendor, uint16_t device_id, std::vector<uint8_t> rom);

    // ---- the boot volume
    std::map<std::string, FileSpec> files; // by name as the stub opens it (UTF-8, with backslashes)
    std::vector<std::unique_ptr<FakeFile>> opened; // every file ever opened, root directories included
    std::vector<std::u16string> open_names;        // every name Open was asked for, unit by unit
    int open_files() const;                        // still open now
    void set_load_options(const std::u16string& text, std::optional<uint32_t> size_in_bytes = std::nullopt);

    // ---- what happened
    std::vector<std::string> calls;
    size_t count(const std::string& prefix) const;
    std::vector<std::string> matching(const std::string& prefix) const;
    // Position of the first call with that prefix at or after from; -1 when none.
    long index_of(const std::string& prefix, size_t from = 0) const;
    bool exited = false;

    void fail_nth(const std::string& prefix, int n, efi_status_t status);

    // ---- used by the fake's functions
    std::optional<efi_status_t> enter(const std::string& line); // logs; a scripted failure or a poisoned call
    efi_status_t allocate_pages(uint64_t address, uint64_t pages, uint32_t type);
    efi_status_t free_pages(uint64_t address, uint64_t pages);
    efi_status_t get_memory_map(efi_uintn_t* size, efi_memory_descriptor* buffer, efi_uintn_t* key,
                                efi_uintn_t* descriptor_size_out, uint32_t* version);
    // False when [address, address + bytes) is memory the fake knows to have
    // no host memory behind it.
    bool writable(uint64_t address, uint64_t bytes) const;
    void poison();

private:
    struct Handle {
        int number;
        std::vector<std::pair<efi_guid_t, void*>> protocols;
    };
    friend struct Access;
    std::vector<std::unique_ptr<Handle>> handles_;
    std::vector<std::unique_ptr<FakeGop>> gops_;
    std::vector<std::unique_ptr<FakeUga>> ugas_;
    std::vector<std::unique_ptr<FakePciIo>> pcis_;
    struct Failure {
        std::string prefix;
        int n;
        efi_status_t status;
        int seen = 0;
    };
    std::vector<Failure> failures_;
    struct Mapping {
        uint64_t address, bytes;
    };
    std::vector<Mapping> mappings_;    // fixed host mappings made for page blocks
    std::vector<Mapping> test_memory_; // host_memory_at
    std::vector<Mapping> host_regions_;
    std::vector<uint16_t> load_options_;
    FakeFirmware* previous_ = nullptr;
    int next_handle_ = 1;
    std::map<uintptr_t, uint64_t> pool_ids_;
    uint64_t next_pool_id_ = 0;
    uint64_t grown_ = 0;

    bool map_fixed(uint64_t address, uint64_t bytes, std::vector<Mapping>& into);
    bool host_backed(uint64_t address, uint64_t bytes) const;

public:
    Handle* find_handle(efi_handle_t h) const;
    void* protocol_of(efi_handle_t h, const efi_guid_t& guid, bool* found) const;
    std::vector<efi_handle_t> handles_with(const efi_guid_t& guid) const;
    void* pool_allocate(uint64_t size);
    bool pool_free(void* p);
};

// Short names for the GUIDs the stub uses ("GOP", "UGA", "PciIo",
// "LoadedImage", "SimpleFileSystem", "ConsoleOut", "FileInfo"), else the
// GUID's first word in hex.
std::string guid_name(const efi_guid_t& g);
bool guid_equal(const efi_guid_t& a, const efi_guid_t& b);
std::string hex(uint64_t v);
std::string utf8(const std::u16string& s);
std::u16string utf16(const std::string& s);

} // namespace host::efi
