// decompress_kernel: the decompressor's main routine. Runs once, in the
// image's copy: scrub the page, start the console and the heap, choose the
// output address, inflate the payload there, place the ELF segments, relocate
// if the kernel moved, and return the entry address.
#include "boot_params_asm.h" // the entry code's numbers, checked against the records here
#include "decompressor.h"

#include "hw/halt.h"
#include "load_address.h"

struct boot_params* boot_params_ptr;

namespace {

const char msg_early_console[] = "early console in decompress_kernel\n";
const char msg_bad_alignment[] = "Destination address inappropriately aligned";
const char msg_too_large[]     = "Destination address too large";
const char msg_decompressing[] = "\nDecompressing Ovrin... ";
const char msg_done[]          = "done.\nBooting the kernel.\n";
const char msg_fatal_before[]  = "\n\n";
const char msg_fatal_after[]   = "\n\n -- System halted";

// Regions of the page a loader may leave dirty: [offset, offset + length).
struct scrub_region {
    uint16_t offset;
    uint16_t length;
};
constexpr scrub_region scrub_regions[] = {
    {0x0c0, 0x100}, // ext_ramdisk_image up to efi_info
    {0x1eb, 0x006}, // kbd_status up to hdr (the sentinel among them)
    {0x268, 0x028}, // end of the copied header up to edd_mbr_sig_buffer
    {0xcd0, 0x030}, // end of e820_map up to eddbuf
    {0xeec, 0x114}, // end of eddbuf to the end of the page
};

} // namespace

void boot_params_scrub(struct boot_params* bp)
{
    for (const scrub_region& r : scrub_regions)
        mem_fill((uint8_t*)bp + r.offset, 0, r.length);
}

void fatal_error(const char* message)
{
    console_write(msg_fatal_before);
    console_write(message);
    console_write(msg_fatal_after);
    halt_forever();
}

extern "C" uint64_t decompress_kernel(struct boot_params* bp, uint8_t* heap, const uint8_t* input,
                                      uint64_t input_size, uint64_t output, uint64_t output_len,
                                      uint64_t run_size)
{
    bp->hdr.loadflags &= (uint8_t)~KASLR_FLAG;
    boot_params_ptr = bp;
    if (bp->sentinel != 0)
        boot_params_scrub(bp);

    console_screen_setup(bp);
    boot_console_init();
    console_write(msg_early_console);

    boot_heap_start = heap;
    boot_heap_end = heap + BOOT_HEAP_SIZE;

    uint64_t image_size = run_size > output_len ? run_size : output_len;
    const uint64_t default_output = output;
    output = choose_load_address(bp, input, input_size, output, image_size);

    if (output & (OUTPUT_ALIGNMENT - 1))
        fatal_error(msg_bad_alignment);
    if ((uint64_t)heap > ADDRESS_LIMIT)
        fatal_error(msg_too_large);

    console_write(msg_decompressing);
    gzip_unpack(input, input_size, (uint8_t*)output, output_len);
    elf_place_segments((uint8_t*)output, output_len, image_size);
    if (output != default_output)
        apply_relocation_lists((uint8_t*)output, output_len);

    console_write(msg_done);
    return output;
}
