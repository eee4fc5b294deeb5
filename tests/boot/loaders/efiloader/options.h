// The EFI test loader's options, from its load options. The UEFI shell
// passes the whole command line, the loader's own file name first; a first
// word that ends in ".efi" is that name and is skipped.
//
//   image=NAME      the image file on the loader's own volume (default
//                   ovrin.img)
//   fragment[=N]    before the hand-over, claim N single pages (default 100)
//                   as EfiACPIReclaimMemory, each followed by a free page, so
//                   that the firmware's memory map, and the e820 map made
//                   from it, gains 2 N entries that do not merge
//   pref_taken      claim pref_address .. + init_size before placing the
//                   image elsewhere, so that the EFI stub must move it
//   setupdata=N     chain N setup_data records of its own (default 2)
//   -- TEXT         the rest of the line is the image's command line
#pragma once

#include <stdint.h>

constexpr uint32_t DEFAULT_FRAGMENT_PAGES = 100;
constexpr uint32_t MAX_FRAGMENT_PAGES = 4096;
constexpr uint32_t DEFAULT_SETUP_DATA = 2;
constexpr uint32_t MAX_SETUP_DATA = 32;
constexpr uint32_t MAX_IMAGE_NAME = 63;

struct efiloader_options {
    const char* image = "ovrin.img";  // points into the parsed text, not NUL-terminated
    uint32_t image_len = 9;
    uint32_t fragment_pages = 0;      // 0: leave the memory map alone
    bool pref_taken = false;
    uint32_t setup_data = DEFAULT_SETUP_DATA;
    const char* cmdline = "";         // points into the parsed text, not NUL-terminated
    uint32_t cmdline_len = 0;
};

// Parses the space-separated words of text (up to its NUL). Returns 0, or -1
// with *bad pointing at the first word that is not understood.
int parse_efiloader_options(const char* text, efiloader_options* out, const char** bad);
