// The decompressor driver: unpacks the kernel, places its ELF segments,
// relocates it when the load address moved, and hands back the entry address.
// Its globals live in the image's zero-initialised area; the console,
// command-line and load-address code read them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_params.h"
#include "console.h"      // console_screen_setup, console_write, boot_console_init
#include "mem_routines.h" // mem_copy, mem_fill

// Set by decompress_kernel before anything else runs.
extern struct boot_params* boot_params_ptr;
extern uint8_t* boot_heap_start; // first byte of the 64 KiB boot heap
extern uint8_t* boot_heap_end;   // first byte after it

constexpr uint64_t KERNEL_LINK_ADDRESS  = 0x1000000;      // physical address the kernel is linked for
constexpr uint64_t OUTPUT_ALIGNMENT     = 0x200000;       // the kernel runs only from 2 MiB boundaries
constexpr uint64_t ADDRESS_LIMIT        = 0x3fffffffffff; // highest usable heap address (2^46 - 1)
constexpr uint64_t BOOT_HEAP_SIZE       = 0x10000;
constexpr uint32_t INPUT_BUFFER_SIZE    = 0x4000;         // refill buffer when no input is given
constexpr uint64_t RELOC_MAP_CONSTANT   = 0x7f000000;     // entry + output + this = location
constexpr uint32_t ELF_MAGIC            = 0x464c457f;     // 0x7f 'E' 'L' 'F'
constexpr uint32_t ELF_PT_LOAD          = 1;
constexpr uint32_t ELF_PHDR_SIZE        = 56;

// Entered once by the entry code, running in the image's copy. Returns the
// kernel's entry address; on any failure it does not return.
extern "C" uint64_t decompress_kernel(struct boot_params* bp, uint8_t* heap, const uint8_t* input,
                                      uint64_t input_size, uint64_t output, uint64_t output_len,
                                      uint64_t run_size);

// The boot heap: a bump allocator that only counts releases; when every
// block is back, the whole heap is free again.
void* heap_alloc(int32_t size);
void heap_free(void* block);
// Resets the allocator (the entry code's clearing does this on the machine).
void heap_reset(void);

// Clears the parts of the page that a loader may have left dirty.
void boot_params_scrub(struct boot_params* bp);

// Input refill for the gzip reader: bytes placed in buffer, or negative when
// there is no more input (always, in this image).
int64_t no_more_input(void* buffer, uint64_t capacity);

// Inflates the gzip member at input into [output, output + output_len).
void gzip_unpack(const uint8_t* input, uint64_t input_size, uint8_t* output, uint64_t output_len);

// Moves each PT_LOAD segment of the ELF file at output (output_len bytes) to
// its place within the image_size bytes from output.
void elf_place_segments(uint8_t* output, uint64_t output_len, uint64_t image_size);

// Applies the relocation lists at the end of the payload for the move from
// the link address to output.
void apply_relocation_lists(uint8_t* output, uint64_t output_len);

// Prints the message framed as a fatal stop and halts for ever.
[[noreturn]] void fatal_error(const char* message);

