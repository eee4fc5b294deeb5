// The BIOS adapter record: any further text mode the video BIOS sets by
// number (ids 0x100 + the BIOS mode). Its probe switches the display through
// every candidate mode, so it runs only when the user asks for "scan".
#include "bios.h"
#include "hw/far.h"
#include "hw/io.h"
#include "setup.h"
#include "video.h"

int bios_mode_switch(uint8_t mode)
{
    bios_regs r;
    uint8_t entry_mode = boot_params.screen_info.orig_video_mode;

    video_bios(&r, mode); // AH=00h
    video_bios(&r, VIDEO_GET_MODE << 8);
    uint8_t got = r.al & 0x7f;
    restore_needed = 1; // cleared or not, the screen is put back later
    if (got == mode)
        return 0;
    if (got != entry_mode)
        video_bios(&r, entry_mode);
    return -1;
}

int bios_mode_set(const video_mode_entry* mode)
{
    return bios_mode_switch((uint8_t)mode->id);
}

// A text mode by its registers: attribute controller mode control bit 0
// (graphics), graphics controller miscellaneous bit 0 (graphics), and a
// cursor location a text mode starts at 0.
static bool vga_in_text_mode(uint16_t crtc)
{
    outb(0x10, 0x3c0);
    if (inb(0x3c1) & 1)
        return false;
    outb(0x06, 0x3ce);
    if (inb(0x3cf) & 1)
        return false;
    outb(0x0f, crtc);
    return inb(crtc + 1) == 0;
}

constexpr uint8_t BIOS_PROBE_FIRST = 0x14; // 0x00-0x13 are the standard modes
constexpr uint8_t BIOS_PROBE_LAST = 0x7f;

int bios_adapter_probe(void)
{
    if (adapter_class != ADAPTER_EGA && adapter_class != ADAPTER_VGA)
        return 0;

    uint8_t saved = boot_params.screen_info.orig_video_mode;
    uint16_t crtc = vga_crtc_port();
    int count = 0;

    heap_align();
    video_adapters[VIDEO_ADAPTER_BIOS].modes = (const video_mode_entry*)setup_pointer(heap_ptr);

    for (uint8_t mode = BIOS_PROBE_FIRST; mode <= BIOS_PROBE_LAST; mode++) {
        if (heap_free() < (int32_t)sizeof(video_mode_entry))
            break;
        uint16_t id = BIOS_MODE_ID_BASE + mode;
        if (video_mode_listed(id) || bios_mode_switch(mode) || !vga_in_text_mode(crtc))
            continue;
        set_fs(0);
        video_mode_entry* e = (video_mode_entry*)setup_pointer(heap_ptr);
        e->id = id;
        e->cols = rdfs16(BDA_SCREEN_COLUMNS);
        e->rows = (uint16_t)(rdfs8(BDA_SCREEN_ROWS_MINUS_1) + 1);
        e->depth = 0;
        heap_ptr += sizeof(video_mode_entry);
        count++;
    }
    bios_mode_switch(saved);
    return count;
}

int video_mode_listed(uint16_t id)
{
    for (const video_adapter& a : video_adapters)
        for (int i = 0; i < a.mode_count; i++)
            if (a.modes[i].id == id)
                return 1;
    return 0;
}
