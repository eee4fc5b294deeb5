// The PE entry's boot-parameters page: the header from the loaded image, the
// command line from its load options (UTF-16 to UTF-8), the "initrd=" files;
// and the page's setup_data chain, which later steps extend.
#include "efi_stub.h"
#include "mem_routines.h"

namespace {

// Builds the boot_params page that a boot loader would otherwise supply. efi_build_boot_params
// fills the context, finds the loaded image, allocates a zeroed block, copies the header in, then
// attaches the converted command line and the loaded files. Each stage needs the one before it,
// and a failure returns null after releasing the pages taken here. The setup_data helpers work on
// the finished page and link records into its chain.
const char MSG_LOADED_IMAGE[] = "Failed to get handle for LOADED_IMAGE_PROTOCOL\n";
const char MSG_LOWMEM[] = "Failed to alloc lowmem for boot params\n";
const char MSG_HIGHER[] = "Trying to load files to higher address\n";

constexpr uint32_t HEADER_COPY_FROM = 0x200; // the file's second sector
constexpr uint32_t HEADER_COPY_LENGTH = 512;
constexpr uint8_t LOADER_TYPE_EFI = 0x21;
constexpr uint16_t VID_MODE_NORMAL = 0xffff;
constexpr int32_t BYTE_COUNT_MAX = 0x7fffffff;

bool is_high_surrogate(uint32_t u)
{
    return u >= 0xd800 && u <= 0xdbff;
}
bool is_low_surrogate(uint32_t u)
{
    return u >= 0xdc00 && u <= 0xdfff;
}

// Writes one to four bytes and returns the position after them, without a bounds check, so the
// caller must have reserved room. For example 0x20ac becomes e2 82 ac.
uint8_t* put_utf8(uint8_t* out, uint32_t cp)
{
    if (cp < 0x80) {
        *out++ = (uint8_t)cp;
    } else if (cp < 0x800) {
        *out++ = (uint8_t)(0xc0 | (cp >> 6));
        *out++ = (uint8_t)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = (uint8_t)(0xe0 | (cp >> 12));
        *out++ = (uint8_t)(0x80 | ((cp >> 6) & 0x3f));
        *out++ = (uint8_t)(0x80 | (cp & 0x3f));
    } else {
        *out++ = (uint8_t)(0xf0 | (cp >> 18));
        *out++ = (uint8_t)(0x80 | ((cp >> 12) & 0x3f));
        *out++ = (uint8_t)(0x80 | ((cp >> 6) & 0x3f));
        *out++ = (uint8_t)(0x80 | (cp & 0x3f));
    }
    return out;
}

} // namespace

char* efi_cmdline_to_utf8(struct efi_system_table* system_table, efi_loaded_image_protocol* image,
                          int32_t* size)
{
    const efi_char16_t* options = (const efi_char16_t*)image->load_options;
    uint64_t n_max = image->load_options_size / 2;
    uint64_t n = 0;
    uint64_t bytes = 1; // the terminating zero
    if (options) {
        while (n < n_max && options[n] != 0 && options[n] != '\n') {
            efi_char16_t u = options[n];
            // Surrogates count 3 bytes each. A valid pair thus reserves 6 but writes 4, and a lone
            // one writes 3 as U+FFFD, so the estimate can exceed the text but not fall short.
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
            n++;
        }
    }
    // The count is a signed 32-bit number: an estimate beyond it cannot be
    // placed (the options are at most 2^31 units, 3 bytes each).
    if (bytes > (uint64_t)BYTE_COUNT_MAX)
        return nullptr;
    uint64_t address;
    if (efi_alloc_low(system_table, bytes, 0, &address) != EFI_SUCCESS)
        return nullptr;

    uint8_t* out = (uint8_t*)(uintptr_t)address;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t u = options[i];
        if (is_high_surrogate(u) && i + 1 < n && is_low_surrogate(options[i + 1])) {
            // Each half carries 10 bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
            out = put_utf8(out, 0x10000 + ((u & 0x3ff) << 10) + (options[i + 1] & 0x3ff));
            i++;
            continue;
        }
        if (u >= 0xd800 && u <= 0xdfff)
            u = 0xfffd; // a surrogate without its partner
        out = put_utf8(out, u);
    }
    *out = 0;
    *size = (int32_t)bytes;
    return (char*)(uintptr_t)address;
}

extern "C" struct boot_params* efi_build_boot_params(struct efi_call_context* context)
{
    // Must come first: the system table and the context's service pointers are used straight
    // afterwards.
    if (!efi_context_fill(context))
        return nullptr;
    struct efi_system_table* st = efi_stub_system_table;

    efi_loaded_image_protocol* image = nullptr;
    efi_status_t status =
        efi_call(context->handle_protocol, context->image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&image);
    if (status != EFI_SUCCESS) {
        efi_print(st, MSG_LOADED_IMAGE);
        return nullptr;
    }
    efi_loaded_image_end = (uint64_t)(uintptr_t)image->image_base + image->image_size;

    uint64_t block;
    if (efi_alloc_low(st, EFI_BOOT_PARAMS_BLOCK, 1, &block) != EFI_SUCCESS) {
        efi_print(st, MSG_LOWMEM);
        return nullptr;
    }
    struct boot_params* bp = (struct boot_params*)(uintptr_t)block;
    // Clearing comes before the copy, so fields outside bytes 0x200 to 0x3ff start at zero.
    mem_fill(bp, 0, EFI_BOOT_PARAMS_BLOCK);
    mem_copy((uint8_t*)bp + HEADER_COPY_FROM, (const uint8_t*)image->image_base + HEADER_COPY_FROM,
             HEADER_COPY_LENGTH);
    bp->hdr.root_flags = 1;
    bp->hdr.vid_mode = VID_MODE_NORMAL;
    bp->hdr.boot_flag = BOOT_FLAG_MAGIC;
    bp->hdr.type_of_loader = LOADER_TYPE_EFI;

    int32_t cmdline_size = 0;
    char* cmdline = efi_cmdline_to_utf8(st, image, &cmdline_size);
    if (!cmdline) {
        efi_release_pages(st, EFI_BOOT_PARAMS_BLOCK, block);
        return nullptr;
    }
    uint64_t cmdline_address = (uint64_t)(uintptr_t)cmdline;
    // The address is split across two fields: 0x123456000 is stored as 0x23456000 here and 1 in
    // the extension.
    bp->hdr.cmd_line_ptr = (uint32_t)cmdline_address;
    bp->ext_cmd_line_ptr = (uint32_t)(cmdline_address >> 32);
    bp->hdr.ramdisk_image = 0;
    bp->hdr.ramdisk_size = 0;
    mem_fill(bp->apm_bios_info, 0, sizeof bp->apm_bios_info);
    mem_fill(bp->sys_desc_table, 0, sizeof bp->sys_desc_table);

    efi_parse_stub_options(cmdline);

    uint64_t initrd = 0, initrd_size = 0;
    // The first attempt keeps the files within the header's own limit; the retry lifts it just for
    // kernels that declare they can be loaded above 4 GiB.
    status = efi_load_cmdline_files(st, image, cmdline, "initrd=", bp->hdr.initrd_addr_max, &initrd, &initrd_size);
    if (status != EFI_SUCCESS && (bp->hdr.xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G)) {
        efi_print(st, MSG_HIGHER);
        status = efi_load_cmdline_files(st, image, cmdline, "initrd=", EFI_ALL_ONES, &initrd, &initrd_size);
    }
    if (status != EFI_SUCCESS) {
        // cmdline_size is the reserved byte count, not the string length, so it matches the
        // allocation being released.
        efi_release_pages(st, (uint64_t)cmdline_size, cmdline_address);
        efi_release_pages(st, EFI_BOOT_PARAMS_BLOCK, block);
        return nullptr;
    }
    bp->hdr.ramdisk_image = (uint32_t)initrd;
    bp->ext_ramdisk_image = (uint32_t)(initrd >> 32);
    bp->hdr.ramdisk_size = (uint32_t)initrd_size;
    bp->ext_ramdisk_size = (uint32_t)(initrd_size >> 32);
    return bp;
}

// Returns null for an empty chain. The walk ends at a zero next, so the chain must be terminated.
struct setup_data* setup_data_last(struct boot_params* bp)
{
    struct setup_data* p = (struct setup_data*)(uintptr_t)bp->hdr.setup_data;
    while (p && p->next)
        p = (struct setup_data*)(uintptr_t)p->next;
    return p;
}

// The record's own next is left alone: the caller sets it to zero beforehand, or later walks would
// run past the record. The record is linked, not copied, so it must stay in memory.
void setup_data_append(struct boot_params* bp, struct setup_data* record)
{
    struct setup_data* last = setup_data_last(bp);
    if (last)
        last->next = (uint64_t)(uintptr_t)record;
    else
        bp->hdr.setup_data = (uint64_t)(uintptr_t)record;
}
