// The EFI stub's routines: memory services, file loading and "initrd=", the
// boot-parameters builder and its command line, graphics, PCI option ROMs,
// the exit from boot services with the memory-map conversion, the kernel
// relocation and efi_main. Everything reaches the firmware through the call
// context (efi_context.h) and prints only through efi_print.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_params.h"
#include "efi.h"
#include "efi_context.h"

constexpr uint64_t EFI_PAGE_MASK = EFI_PAGE_SIZE - 1;
constexpr uint64_t EFI_ALL_ONES = ~0ull;
constexpr uint64_t FOUR_GIB = 0x100000000ull;

// ---------------------------------------------------------------------------
// Memory services. All memory is EfiLoaderData; alignments below 4 KiB are
// raised to 4 KiB.

// Pages that hold size bytes; false when the count does not fit (a size
// within a page of 2^64).
bool efi_size_to_pages(uint64_t size, uint64_t* pages);

// Reads the firmware's memory map into a pool buffer the caller owns (and
// frees with FreePool). version and key may be null. A map whose size does
// not settle within EFI_SETTLE_TRIES answers, or whose descriptor size cannot
// be walked or handed on in 32 bits, is refused with a message.
efi_status_t efi_fetch_memory_map(struct efi_system_table* system_table, efi_memory_descriptor** map,
                                  uint64_t* map_size, uint64_t* descriptor_size, uint32_t* descriptor_version,
                                  uint64_t* map_key);

// Answers a retry loop waits for a firmware's sizes to settle (the memory
// map, a file's information) before it gives up.
constexpr int EFI_SETTLE_TRIES = 8;

// A memory map in a pool buffer of capacity bytes, of which size hold
// descriptors.
struct efi_map_buffer {
    efi_memory_descriptor* map;
    uint64_t capacity;
    uint64_t size;
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    uint64_t key;
};

// efi_fetch_memory_map into a buffer that keeps room for `room` more
// descriptors of the firmware's size beyond the map it holds.
efi_status_t efi_fetch_memory_map_room(struct efi_system_table* system_table, uint64_t room,
                                       struct efi_map_buffer* m);

// Reads the map again into m's buffer, calling GetMemoryMap only:
// EFI_BUFFER_TOO_SMALL when it no longer fits (the buffer stays m's).
efi_status_t efi_refetch_memory_map(struct efi_system_table* system_table, struct efi_map_buffer* m);

// Prints that the map never settled; EFI_BUFFER_TOO_SMALL, the firmware's
// last answer.
efi_status_t efi_map_unsettled(struct efi_system_table* system_table);

// End of a descriptor's range; a range that would run past 2^64 ends there.
uint64_t efi_region_end(const efi_memory_descriptor* d);

// A block of whole pages as high as possible: aligned, its first size bytes
// at or below ceiling, never at address 0.
efi_status_t efi_alloc_high(struct efi_system_table* system_table, uint64_t size, uint64_t alignment,
                            uint64_t* address, uint64_t ceiling);

// A block of whole pages at the lowest fitting aligned address, in map order.
efi_status_t efi_alloc_low(struct efi_system_table* system_table, uint64_t size, uint64_t alignment,
                           uint64_t* address);

// efi_alloc_low with the block kept within [floor, ceiling): its first byte
// at or above floor, its last below ceiling.
efi_status_t efi_alloc_low_within(struct efi_system_table* system_table, uint64_t size, uint64_t alignment,
                                  uint64_t floor, uint64_t ceiling, uint64_t* address);

void efi_release_pages(struct efi_system_table* system_table, uint64_t size, uint64_t address);

// ---------------------------------------------------------------------------
// Files and "initrd=".
extern "C" uint64_t efi_file_chunk_size; // largest single read; all ones after "efi=nochunk"

efi_status_t efi_parse_stub_options(const char* cmdline);

efi_status_t efi_load_cmdline_files(struct efi_system_table* system_table, efi_loaded_image_protocol* image,
                                    const char* cmdline, const char* prefix, uint64_t ceiling,
                                    uint64_t* load_address, uint64_t* load_size);

efi_status_t efi_open_boot_volume(struct efi_system_table* system_table, efi_loaded_image_protocol* image,
                                  efi_file_protocol** root);

// Opens name (read-only) and reads its size. On failure nothing stays open.
efi_status_t efi_open_file_sized(struct efi_system_table* system_table, efi_file_protocol* root,
                                 const efi_char16_t* name, efi_file_protocol** file, uint64_t* size);

efi_status_t efi_file_read_chunk(efi_file_protocol* file, uint64_t* size, uint64_t address);
efi_status_t efi_file_close(efi_file_protocol* file);

// ---------------------------------------------------------------------------
// The boot-parameters page of the PE entry and its command line.
constexpr uint64_t EFI_BOOT_PARAMS_BLOCK = 0x4000; // the page and 12 KiB of zeros

extern "C" struct boot_params* efi_build_boot_params(struct efi_call_context* context);

// The load options as UTF-8 in pages of their own, or 0 when they cannot be
// placed; *size is the byte count the block was sized for.
char* efi_cmdline_to_utf8(struct efi_system_table* system_table, efi_loaded_image_protocol* image,
                          int32_t* size);

// ---------------------------------------------------------------------------
// Graphics: boot_params.screen_info from the current GOP mode or from UGA.
void efi_setup_graphics(struct boot_params* bp);
void gop_fill_pixel_layout(struct screen_info* si, uint32_t pixels_per_scan_line, uint32_t red_mask,
                           uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                           uint32_t pixel_format);

// ---------------------------------------------------------------------------
// PCI option ROMs: one type-3 setup_data record (pci_rom_record: the
// setup_data header, then pci_rom_data) per device with a ROM image.
constexpr uint64_t PCI_ROM_RECORD_HEADER = sizeof(struct setup_data) + sizeof(struct pci_rom_data); // 64

void efi_setup_pci_roms(struct boot_params* bp);

// The last record of the page's setup_data chain, or null for an empty one.
struct setup_data* setup_data_last(struct boot_params* bp);
// Hangs record at the end of the chain (its next must be 0).
void setup_data_append(struct boot_params* bp, struct setup_data* record);

// ---------------------------------------------------------------------------
// Leaving the firmware. On failure *services_ended tells whether the boot
// services were already gone (then nothing may be printed).
efi_status_t exit_boot(efi_handle_t image_handle, struct boot_params* bp, bool* services_ended);

// The e820 type of a firmware memory type, or 0 for a descriptor that is
// dropped.
uint32_t efi_e820_type(uint32_t efi_type);

// ---------------------------------------------------------------------------
// efi_main and the kernel relocation.
constexpr uint64_t EFI_GDT_SIZE = 0x800; // 256 descriptors
constexpr uint64_t ENTRY_TARGET_FLOOR = 0x1000000; // the entry code never runs its copy below 16 MiB

// Where the entry code, started at address load with the given alignment,
// places its work area (target .. target + init_size); false when that does
// not fit in 64 bits.
bool entry_target(uint64_t load, uint64_t alignment, uint64_t* target);

// On the PE path, the end of the block the firmware loaded the image file
// into (ImageBase + ImageSize of the loaded image), which efi_main completes
// to the entry code's work area when the image stays where it is; 0 on the
// hand-over path, where the loader answers for that memory.
extern "C" uint64_t efi_loaded_image_end;

efi_status_t efi_relocate_kernel(struct efi_system_table* system_table, uint64_t* image_address,
                                 uint64_t image_size, uint64_t alloc_size, uint64_t preferred_address,
                                 uint64_t alignment);

extern "C" struct boot_params* efi_main(struct efi_call_context* context, struct boot_params* bp);
