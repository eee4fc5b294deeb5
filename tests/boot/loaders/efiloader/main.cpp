// The EFI test loader: a UEFI application that boots ovrin.img through its
// 64-bit EFI hand-over entry, as a boot loader that fills its own
// boot-parameters page does. It reads the image from its own volume, places
// the protected-mode part in pages it allocates, fills a page (the file's
// header, code32_start, a command line, setup_data records of its own) and
// calls pm + handover_offset + 0x200 with RDI = its image handle, RSI = the
// system table, RDX = the page. On request it first fragments the firmware's
// memory map or claims the image's preferred address (see options.h).
//
// Runs under the firmware's boot services, in the firmware's own 64-bit
// environment (its page tables, stack and interrupts); every firmware
// service is called in the Microsoft convention (EFIAPI in efi.h).
#include <stddef.h>
#include <stdint.h>

#include "boot_params.h"
#include "bootpage.h"
#include "console.h"
#include "efi-stub/efi.h"
#include "options.h"
#include "plan.h"

extern "C" {
EFIAPI efi_status_t efiloader_main(efi_handle_t image, efi_system_table* st);
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t BELOW_4G = 0xffffffffull;      // highest address of 32-bit fields
constexpr uint64_t FRAGMENT_FLOOR = 0x100000;     // keep the first MiB alone
constexpr uint32_t HANDOVER_ENTRY_BIAS = 0x200;   // 64-bit entry = handover_offset + 0x200
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xff;
constexpr uint32_t SETUP_DATA_TEST_TYPE = 0x7e57; // records 0x7e57, 0x7e58, ...
constexpr uint32_t SETUP_DATA_LEN = 48;
constexpr uint32_t OPTIONS_MAX = 1024;

constexpr const char PREFIX[] = "efiloader: ";
constexpr const char STARTED[] = "started, options \"";
constexpr const char NO_LOADED_IMAGE[] = "no loaded-image protocol on its own handle";
constexpr const char OPTIONS_TOO_LONG[] = "load options longer than 1023 characters";
constexpr const char BAD_OPTION[] = "option not understood: ";
constexpr const char NO_VOLUME[] = "no file system on its own volume";
constexpr const char NO_ROOT[] = "cannot open the volume's root directory";
constexpr const char NO_FILE[] = "cannot open ";
constexpr const char NO_INFO[] = "cannot read the file's size";
constexpr const char NO_FILE_MEMORY[] = "no memory for the image file";
constexpr const char READ_FAILED[] = "reading the image file failed";
constexpr const char BAD_IMAGE[] = "unusable image: ";
constexpr const char NO_HANDOVER[] = "the image has no 64-bit EFI hand-over entry (xloadflags bit 3)";
constexpr const char CMDLINE_TOO_LONG[] = "command line longer than the image accepts";
constexpr const char NO_PLACE[] = "no memory below 4 GiB for the protected-mode part";
constexpr const char NO_MAP[] = "cannot read the memory map";
constexpr const char NO_FRAGMENT_RUN[] = "no free run of memory to fragment";
constexpr const char FRAGMENT_FAILED[] = "claiming a fragmenting page failed at ";
constexpr const char NO_PAGE[] = "no memory below 4 GiB for the boot-parameters page";
constexpr const char RETURNED[] = "the hand-over entry returned";

typedef void (*handover_fn)(efi_handle_t image, efi_system_table* st, boot_params* page);

efi_boot_services* bs;

efi_status_t fail(const char* why, efi_status_t status = EFI_LOAD_ERROR)
{
    say(PREFIX);
    say("ERROR: ");
    say(why);
    say("\n");
    return status;
}

efi_status_t fail_at(const char* why, uint64_t where, efi_status_t status)
{
    say(PREFIX);
    say("ERROR: ");
    say(why);
    say_hex(where);
    say(", status ");
    say_hex(status);
    say("\n");
    return status;
}

uint64_t pages_of(uint64_t bytes) { return (bytes + PAGE - 1) / PAGE; }

// Pages below 4 GiB anywhere (AllocateMaxAddress), or 0.
uint64_t alloc_low(uint64_t pages)
{
    efi_physical_addr_t a = BELOW_4G;
    if (efi_error(bs->allocate_pages(AllocateMaxAddress, EfiLoaderData, pages, &a)))
        return 0;
    return a;
}

bool alloc_at(uint64_t address, uint64_t pages, efi_memory_type type, efi_status_t* status)
{
    efi_physical_addr_t a = address;
    *status = bs->allocate_pages(AllocateAddress, type, pages, &a);
    return !efi_error(*status);
}

// The firmware's memory map in pool memory (the caller frees it), or null.
uint8_t* memory_map(efi_uintn_t* size, efi_uintn_t* desc_size)
{
    efi_uintn_t key;
    uint32_t version;
    *size = 0;
    for (int tries = 0; tries < 8; ++tries) {
        void* buf = nullptr;
        efi_uintn_t want = *size + 16 * sizeof(efi_memory_descriptor);
        if (efi_error(bs->allocate_pool(EfiLoaderData, want, &buf)))
            return nullptr;
        *size = want;
        efi_status_t s = bs->get_memory_map(size, static_cast<efi_memory_descriptor*>(buf), &key, desc_size, &version);
        if (!efi_error(s))
            return static_cast<uint8_t*>(buf);
        bs->free_pool(buf);
        if (s != EFI_BUFFER_TOO_SMALL)
            return nullptr;
    }
    return nullptr;
}

// Opens name (ASCII) on the volume of the loader itself and reads it into
// pages of its own. Returns 0 and the file, or the status after a message.
efi_status_t read_image(efi_loaded_image_protocol* li, const efiloader_options& o, uint8_t** file, uint64_t* size)
{
    efi_simple_file_system_protocol* fs = nullptr;
    if (efi_error(bs->handle_protocol(li->device_handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      reinterpret_cast<void**>(&fs))))
        return fail(NO_VOLUME);
    efi_file_protocol* root = nullptr;
    if (efi_error(fs->open_volume(fs, &root)))
        return fail(NO_ROOT);
    efi_char16_t name[MAX_IMAGE_NAME + 1];
    for (uint32_t i = 0; i < o.image_len; ++i)
        name[i] = o.image[i] == '/' ? '\\' : (uint8_t)o.image[i];
    name[o.image_len] = 0;
    efi_file_protocol* f = nullptr;
    efi_status_t s = root->open(root, &f, name, EFI_FILE_MODE_READ, 0);
    root->close(root);
    if (efi_error(s)) {
        say(PREFIX);
        say("ERROR: ");
        say(NO_FILE);
        say_n(o.image, o.image_len);
        say("\n");
        return s;
    }
    union {
        efi_file_info info;
        uint8_t bytes[sizeof(efi_file_info) + 2 * (MAX_IMAGE_NAME + 1) + 64];
    } info;
    efi_uintn_t info_size = sizeof info;
    s = f->get_info(f, &EFI_FILE_INFO_ID, &info_size, &info);
    if (efi_error(s)) {
        f->close(f);
        return fail(NO_INFO, s);
    }
    const uint64_t n = info.info.file_size;
    efi_physical_addr_t at = 0;
    if (efi_error(bs->allocate_pages(AllocateAnyPages, EfiLoaderData, pages_of(n ? n : 1), &at))) {
        f->close(f);
        return fail(NO_FILE_MEMORY);
    }
    uint8_t* buf = reinterpret_cast<uint8_t*>(at);
    for (uint64_t done = 0; done < n;) {
        efi_uintn_t chunk = n - done;
        s = f->read(f, &chunk, buf + done);
        if (efi_error(s) || chunk == 0 || chunk > n - done) {
            f->close(f);
            return fail(READ_FAILED, efi_error(s) ? s : EFI_DEVICE_ERROR);
        }
        done += chunk;
    }
    f->close(f);
    *file = buf;
    *size = n;
    return EFI_SUCCESS;
}

// Claims `pages` single pages as EfiACPIReclaimMemory, every other page of
// the highest free run below 4 GiB that can take them, outside the image's
// preferred block.
efi_status_t fragment(uint32_t pages, uint64_t avoid, uint64_t avoid_end)
{
    efi_uintn_t size, desc_size;
    uint8_t* map = memory_map(&size, &desc_size);
    if (!map)
        return fail(NO_MAP);
    const uint64_t start =
        pick_free_run(map, size, desc_size, 2ull * pages, FRAGMENT_FLOOR, BELOW_4G + 1, avoid, avoid_end);
    bs->free_pool(map);
    if (!start)
        return fail(NO_FRAGMENT_RUN);
    for (uint32_t i = 0; i < pages; ++i) {
        efi_status_t s;
        if (!alloc_at(start + 2 * i * PAGE, 1, EfiACPIReclaimMemory, &s))
            return fail_at(FRAGMENT_FAILED, start + 2 * i * PAGE, s);
    }
    map = memory_map(&size, &desc_size);
    say(PREFIX);
    say("fragmented the memory map: ");
    say_dec(pages);
    say(" pages of EfiACPIReclaimMemory, every other page from ");
    say_hex(start);
    say(" to ");
    say_hex(start + 2ull * pages * PAGE);
    if (map) {
        say(", now ");
        say_dec(size / desc_size);
        say(" descriptors");
        bs->free_pool(map);
    }
    say("\n");
    return EFI_SUCCESS;
}

} // namespace

EFIAPI efi_status_t efiloader_main(efi_handle_t image, efi_system_table* st)
{
    bs = st->boot_services;
    console_init(st->con_out);

    efi_loaded_image_protocol* li = nullptr;
    if (efi_error(bs->handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li))))
        return fail(NO_LOADED_IMAGE);
    static char text[OPTIONS_MAX];
    if (load_options_ascii(static_cast<const uint16_t*>(li->load_options), li->load_options_size, text,
                           OPTIONS_MAX) < 0)
        return fail(OPTIONS_TOO_LONG, EFI_INVALID_PARAMETER);
    say(PREFIX);
    say(STARTED);
    say(text);
    say("\"\n");
    efiloader_options o;
    const char* bad = nullptr;
    if (parse_efiloader_options(text, &o, &bad) != 0) {
        uint32_t n = 0;
        while (bad[n] && bad[n] != ' ')
            ++n;
        say(PREFIX);
        say("ERROR: ");
        say(BAD_OPTION);
        say_n(bad, n);
        say("\n");
        return EFI_INVALID_PARAMETER;
    }

    uint8_t* file = nullptr;
    uint64_t file_size = 0;
    if (efi_status_t s = read_image(li, o, &file, &file_size); efi_error(s))
        return s;
    image_layout layout;
    const char* why = nullptr;
    if (file_size > 0xffffffffu || image_check(file, uint32_t(file_size), &layout, &why) != 0) {
        say(PREFIX);
        say("ERROR: ");
        say(BAD_IMAGE);
        say(why ? why : "larger than 4 GiB");
        say("\n");
        return EFI_LOAD_ERROR;
    }
    if (!(layout.xloadflags & XLF_EFI_HANDOVER_64))
        return fail(NO_HANDOVER, EFI_UNSUPPORTED);
    if (o.cmdline_len > layout.cmdline_size)
        return fail(CMDLINE_TOO_LONG, EFI_INVALID_PARAMETER);
    const setup_header* hdr = reinterpret_cast<const setup_header*>(file + SETUP_HEADER_OFFSET);
    const uint64_t pref = hdr->pref_address;
    const uint64_t need = pages_of(layout.init_size);
    say(PREFIX);
    say("read ");
    say_n(o.image, o.image_len);
    say(", ");
    say_dec(file_size);
    say(" bytes: protected-mode part ");
    say_hex(layout.pm_size);
    say(" bytes, init_size ");
    say_hex(layout.init_size);
    say(", pref_address ");
    say_hex(pref);
    say("\n");

    // Where the protected-mode part goes: at pref_address if it is free and
    // not to be blocked, else anywhere below 4 GiB at kernel_alignment.
    efi_status_t s = EFI_SUCCESS;
    uint64_t pm = 0;
    if (o.pref_taken) {
        // Claimed here, or in use already (under OVMF the firmware's own
        // data may lie there): either way the stub cannot have it.
        const bool claimed = alloc_at(pref, need, EfiLoaderData, &s);
        say(PREFIX);
        say("pref_address ");
        say_hex(pref);
        say(" to ");
        say_hex(pref + need * PAGE);
        say(claimed ? " taken by the loader\n" : " in use already\n");
    } else if (alloc_at(pref, need, EfiLoaderData, &s)) {
        pm = pref;
    }
    if (!pm) {
        const uint64_t align = layout.kernel_alignment;
        const uint64_t block = alloc_low(need + pages_of(align));
        if (!block)
            return fail(NO_PLACE, EFI_OUT_OF_RESOURCES);
        pm = (block + align - 1) & ~(align - 1);
    }
    memcpy(reinterpret_cast<void*>(pm), file + layout.setup_size, layout.pm_size);
    say(PREFIX);
    say("placed the protected-mode part at ");
    say_hex(pm);
    say("\n");

    if (o.fragment_pages)
        if (efi_status_t f = fragment(o.fragment_pages, pref, pref + need * PAGE); efi_error(f))
            return f;

    // The page, the command line and the setup_data records, below 4 GiB.
    const uint64_t setup_data_pages = pages_of(o.setup_data * (sizeof(setup_data) + SETUP_DATA_LEN));
    const uint64_t page_at = alloc_low(2 + setup_data_pages);
    if (!page_at)
        return fail(NO_PAGE, EFI_OUT_OF_RESOURCES);
    boot_params* bp = reinterpret_cast<boot_params*>(page_at);
    char* cmdline = reinterpret_cast<char*>(page_at + PAGE);
    uint8_t* records = reinterpret_cast<uint8_t*>(page_at + 2 * PAGE);
    page_init(bp, file);
    memcpy(cmdline, o.cmdline, o.cmdline_len);
    cmdline[o.cmdline_len] = 0;
    bp->hdr.type_of_loader = LOADER_TYPE_UNDEFINED;
    bp->hdr.code32_start = uint32_t(pm);
    bp->hdr.cmd_line_ptr = uint32_t(page_at + PAGE);
    bp->hdr.setup_data = 0;
    for (uint32_t i = o.setup_data; i > 0; --i) {
        auto* rec = reinterpret_cast<setup_data*>(records + (i - 1) * (sizeof(setup_data) + SETUP_DATA_LEN));
        rec->next = bp->hdr.setup_data;
        rec->type = SETUP_DATA_TEST_TYPE + (i - 1);
        rec->len = SETUP_DATA_LEN;
        memset(rec->data, int(0xa0 + i), SETUP_DATA_LEN);
        bp->hdr.setup_data = reinterpret_cast<uint64_t>(rec);
    }
    say(PREFIX);
    say("boot parameters at ");
    say_hex(page_at);
    say(", ");
    say_dec(o.setup_data);
    say(" setup_data records, command line \"");
    say(cmdline);
    say("\"\n");

    const uint64_t entry = pm + hdr->handover_offset + HANDOVER_ENTRY_BIAS;
    say(PREFIX);
    say("calling the 64-bit hand-over entry at ");
    say_hex(entry);
    say("\n");
    reinterpret_cast<handover_fn>(entry)(image, st, bp);
    return fail(RETURNED);
}
