// The display as the firmware left it, described as an EFI frame buffer in
// boot_params.screen_info: the current mode of a Graphics Output Protocol
// device, else the size a UGA Draw device reports. Nothing is printed and no
// mode is changed.
#include "efi_stub.h"
#include "mem_routines.h"

namespace {

constexpr uint32_t CAPABILITY_LFB = 1u << 0;
constexpr uint64_t FIELD16_MAX = 0xffff; // lfb_width, lfb_height, lfb_linelength

struct gop_choice {
    uint32_t width, height, pixel_format, pixels_per_scan_line;
    efi_pixel_bitmask masks;
    uint64_t frame_buffer_base;
};

// Lowest set bit and the run of set bits from there upward.
void mask_layout(uint32_t mask, uint8_t* size, uint8_t* position)
{
    *size = 0;
    *position = 0;
    if (mask == 0)
        return;
    while (!(mask & 1)) {
        mask >>= 1;
        (*position)++;
    }
    while (mask & 1) {
        mask >>= 1;
        (*size)++;
    }
}

// The bytes per line that gop_fill_pixel_layout gives this mode, in full
// (the record keeps 16 bits of them).
uint64_t gop_line_length(const gop_choice& c)
{
    uint64_t s = c.pixels_per_scan_line;
    if (c.pixel_format == PixelRedGreenBlueReserved8BitPerColor ||
        c.pixel_format == PixelBlueGreenRedReserved8BitPerColor)
        return s * 4;
    if (c.pixel_format == PixelBitMask) {
        const uint32_t masks[] = {c.masks.red_mask, c.masks.green_mask, c.masks.blue_mask, c.masks.reserved_mask};
        uint64_t depth = 0;
        for (uint32_t mask : masks) {
            uint8_t size, position;
            mask_layout(mask, &size, &position);
            depth += size;
        }
        return s * depth / 8;
    }
    return c.width / 2;
}

void set_colours(struct screen_info* si, uint8_t red_pos, uint8_t green_pos, uint8_t blue_pos, uint8_t rsvd_pos)
{
    si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
    si->red_pos = red_pos;
    si->green_pos = green_pos;
    si->blue_pos = blue_pos;
    si->rsvd_pos = rsvd_pos;
}

// The handle list for a protocol in a pool buffer; false when there is none
// or it cannot be had. *size is the list's size in bytes.
bool locate_handles(const efi_guid_t* protocol, efi_handle_t** handles, uint64_t* size)
{
    struct efi_call_context* ctx = efi_context_get();
    *handles = nullptr;
    if (efi_call(ctx->allocate_pool, EfiLoaderData, *size, (void**)handles) != EFI_SUCCESS)
        return false;
    if (efi_call(ctx->locate_handle, ByProtocol, protocol, (void*)nullptr, size, *handles) != EFI_SUCCESS) {
        efi_call(ctx->free_pool, (void*)*handles);
        return false;
    }
    return true;
}

// The GOP step: true when a GOP was chosen (the set-up ends there).
bool setup_gop(struct screen_info* si, uint64_t size)
{
    struct efi_call_context* ctx = efi_context_get();
    efi_handle_t* handles;
    if (!locate_handles(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &handles, &size))
        return false;
    struct efi_graphics_output_protocol* chosen = nullptr;
    gop_choice c{};
    for (uint64_t i = 0; i < size / sizeof(efi_handle_t); i++) {
        struct efi_graphics_output_protocol* gop = nullptr;
        if (efi_call(ctx->handle_protocol, handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, (void**)&gop) !=
            EFI_SUCCESS)
            continue;
        // Without its mode record and information there is no mode to
        // describe: such a protocol counts as absent.
        if (!gop->mode || !gop->mode->info)
            continue;
        void* console_marker = nullptr;
        bool console = efi_call(ctx->handle_protocol, handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID,
                                &console_marker) == EFI_SUCCESS;
        uint64_t info_size = 0;
        struct efi_graphics_output_mode_information* info = nullptr;
        if (efi_call(gop->query_mode, gop, gop->mode->mode, &info_size, &info) != EFI_SUCCESS || !info)
            continue;
        if (chosen && !console)
            continue;
        chosen = gop;
        c.width = info->horizontal_resolution;
        c.height = info->vertical_resolution;
        c.pixel_format = info->pixel_format;
        c.masks = info->pixel_information;
        c.pixels_per_scan_line = info->pixels_per_scan_line;
        c.frame_buffer_base = gop->mode->frame_buffer_base;
        if (console)
            break;
    }
    efi_call(ctx->free_pool, (void*)handles);
    if (!chosen)
        return false;
    // lfb_base has 32 bits, lfb_width, lfb_height and lfb_linelength 16: a
    // mode beyond them cannot be described, and truncated numbers would
    // point the kernel at other memory or draw it skewed. It is left out
    // as no frame buffer at all.
    if (c.frame_buffer_base >= FOUR_GIB || c.width > FIELD16_MAX || c.height > FIELD16_MAX ||
        gop_line_length(c) > FIELD16_MAX)
        return true;
    si->pages = 1;
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = (uint16_t)c.width;
    si->lfb_height = (uint16_t)c.height;
    si->lfb_base = (uint32_t)c.frame_buffer_base;
    gop_fill_pixel_layout(si, c.pixels_per_scan_line, c.masks.red_mask, c.masks.green_mask, c.masks.blue_mask,
                          c.masks.reserved_mask, c.pixel_format);
    si->capabilities |= CAPABILITY_LFB;
    si->lfb_size = (uint32_t)si->lfb_height * si->lfb_linelength;
    return true;
}

void setup_uga(struct screen_info* si)
{
    struct efi_call_context* ctx = efi_context_get();
    uint64_t size = 0;
    if (efi_call(ctx->locate_handle, ByProtocol, &EFI_UGA_DRAW_PROTOCOL_GUID, (void*)nullptr, &size,
                 (efi_handle_t*)nullptr) != EFI_BUFFER_TOO_SMALL)
        return;
    efi_handle_t* handles;
    if (!locate_handles(&EFI_UGA_DRAW_PROTOCOL_GUID, &handles, &size))
        return;
    bool chosen = false;
    uint32_t width = 0, height = 0;
    for (uint64_t i = 0; i < size / sizeof(efi_handle_t); i++) {
        struct efi_uga_draw_protocol* uga = nullptr;
        if (efi_call(ctx->handle_protocol, handles[i], &EFI_UGA_DRAW_PROTOCOL_GUID, (void**)&uga) != EFI_SUCCESS)
            continue;
        void* pci = nullptr;
        bool is_pci =
            efi_call(ctx->handle_protocol, handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &pci) == EFI_SUCCESS && pci;
        uint32_t w, h, depth, refresh;
        if (efi_call(uga->get_mode, uga, &w, &h, &depth, &refresh) != EFI_SUCCESS)
            continue;
        if (!chosen) {
            width = w;
            height = h;
            if (is_pci)
                break;
            chosen = true;
        } else if (is_pci) {
            width = w;
            height = h;
            break;
        }
    }
    // A size beyond the 16-bit fields is not described (as for the GOP).
    if ((width || height) && width <= FIELD16_MAX && height <= FIELD16_MAX) {
        si->orig_video_isVGA = VIDEO_TYPE_EFI;
        si->lfb_width = (uint16_t)width;
        si->lfb_height = (uint16_t)height;
        si->lfb_depth = 32;
        set_colours(si, 16, 8, 0, 24);
    }
    efi_call(ctx->free_pool, (void*)handles);
}

} // namespace

void gop_fill_pixel_layout(struct screen_info* si, uint32_t pixels_per_scan_line, uint32_t red_mask,
                           uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask, uint32_t pixel_format)
{
    if (pixel_format == PixelRedGreenBlueReserved8BitPerColor) {
        si->lfb_depth = 32;
        si->lfb_linelength = (uint16_t)(pixels_per_scan_line * 4);
        set_colours(si, 0, 8, 16, 24);
    } else if (pixel_format == PixelBlueGreenRedReserved8BitPerColor) {
        si->lfb_depth = 32;
        si->lfb_linelength = (uint16_t)(pixels_per_scan_line * 4);
        set_colours(si, 16, 8, 0, 24);
    } else if (pixel_format == PixelBitMask) {
        mask_layout(red_mask, &si->red_size, &si->red_pos);
        mask_layout(green_mask, &si->green_size, &si->green_pos);
        mask_layout(blue_mask, &si->blue_size, &si->blue_pos);
        mask_layout(reserved_mask, &si->rsvd_size, &si->rsvd_pos);
        si->lfb_depth = (uint16_t)(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        si->lfb_linelength = (uint16_t)((pixels_per_scan_line * (uint32_t)si->lfb_depth) / 8);
    } else {
        // No linear layout known (PixelBltOnly and anything else).
        si->lfb_depth = 4;
        si->lfb_linelength = (uint16_t)(si->lfb_width / 2);
        si->red_size = si->red_pos = si->green_size = si->green_pos = 0;
        si->blue_size = si->blue_pos = si->rsvd_size = si->rsvd_pos = 0;
    }
}

void efi_setup_graphics(struct boot_params* bp)
{
    struct screen_info* si = &bp->screen_info;
    mem_fill(si, 0, sizeof *si);
    uint64_t size = 0;
    efi_status_t status = efi_call(efi_context_get()->locate_handle, ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                   (void*)nullptr, &size, (efi_handle_t*)nullptr);
    if (status == EFI_SUCCESS)
        return;
    if (status == EFI_BUFFER_TOO_SMALL && setup_gop(si, size))
        return;
    setup_uga(si);
}
