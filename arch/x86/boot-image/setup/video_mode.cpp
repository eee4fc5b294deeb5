// Video mode selection: the adapter table, the language of mode values
// (special values, menu indexes, mode ids, size codes, extended ids and the
// recalculation flag), the retry after a failed mode and the value handed to
// the kernel.
#include "bios.h"
#include "hw/far.h"
#include "setup.h"
#include "video.h"

video_adapter video_adapters[VIDEO_ADAPTER_COUNT] = {
    {"VGA", vga_mode_set, vga_adapter_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_mode_set, vesa_adapter_probe, nullptr, 0, 0, VESA_MODE_ID_BASE, 0x200},
    {"BIOS", bios_mode_set, bios_adapter_probe, nullptr, 0, 1, BIOS_MODE_ID_BASE, 0x80},
};

// ---------------------------------------------------------------------------
// The setup heap: from the program's end to heap_end; nothing is freed.

uint32_t heap_ptr;

int32_t heap_free(void)
{
    return (int32_t)(heap_end - heap_ptr);
}

void heap_align(void)
{
    heap_ptr += heap_ptr & 1;
}

// ---------------------------------------------------------------------------

uint8_t class_probed[2];

void video_probe_adapters(int probe_class)
{
    if (class_probed[probe_class])
        return;
    class_probed[probe_class] = 1;
    for (video_adapter& a : video_adapters)
        if (a.probe_class == probe_class)
            a.mode_count = a.probe();
}

// The 0x8000 flag: the vertical display end from the row count and the font
// height, whatever adapter set the mode.
static void video_recalc_display_end(void)
{
    set_fs(0);
    uint32_t height = rdfs8(BDA_CHAR_HEIGHT);
    uint32_t rows = forced_rows ? (uint32_t)forced_rows : rdfs8(BDA_SCREEN_ROWS_MINUS_1) + 1u;
    uint32_t end = rows * height - 1;

    uint16_t port = vga_crtc_port();
    vga_crtc_write(port, 0x11, vga_crtc_read(port, 0x11) & 0x7f); // unlock 0-7
    vga_crtc_write(port, 0x12, (uint8_t)end);
    uint8_t overflow = vga_crtc_read(port, 0x07) & 0xbd;
    overflow |= (uint8_t)((end >> 8 & 1) << 1 | (end >> 9 & 1) << 6);
    vga_crtc_write(port, 0x07, overflow);
}

// The entry a key selects and, in *owner, its record: first a listed entry
// by menu index, id or size code (rows x 256 + columns), else an id in a
// record's extended range, listed or not, as the entry *unlisted. Null when
// nothing matches.
static const video_mode_entry* video_find_mode(uint16_t key, const video_adapter** owner,
                                               video_mode_entry* unlisted)
{
    uint16_t index = 0;
    for (const video_adapter& a : video_adapters) {
        *owner = &a;
        for (int i = 0; i < a.mode_count; i++) {
            const video_mode_entry* e = &a.modes[i];
            bool labelled = e->cols && e->rows;
            if ((labelled && key == index) || key == e->id || key == (uint32_t)e->rows * 256 + e->cols)
                return e;
            index += labelled;
        }
    }
    for (const video_adapter& a : video_adapters) {
        *owner = &a;
        if (key >= a.ext_first && key < a.ext_first + a.ext_count) {
            unlisted->id = key; // columns and rows 0: the BIOS tells them
            return unlisted;
        }
    }
    return nullptr;
}

int video_set_mode(uint16_t mode)
{
    if (mode == VID_MODE_CURRENT)
        return 0;
    uint16_t m = mode == VID_MODE_NORMAL     ? VGA_MODE_ID_BASE
               : mode == VID_MODE_EXTENDED ? VGA_MODE_ID_BASE + 1
                                           : mode;

    const video_adapter* owner;
    video_mode_entry unlisted = {};
    const video_mode_entry* entry = video_find_mode(m & ~VID_MODE_RECALC, &owner, &unlisted);
    if (!entry || owner->set_mode(entry))
        return -1;
    if (m & VID_MODE_RECALC)
        video_recalc_display_end();
    return 0;
}

static const char undefined_mode_message[] = "Undefined video mode number: %x\n";

void video_select_mode(void)
{
    uint16_t mode = boot_params.hdr.vid_mode;

    heap_ptr = setup_program_end();
    video_save_mode_params();
    video_save_screen();
    video_probe_adapters(0);

    for (;;) {
        if (mode == VID_MODE_ASK)
            mode = video_mode_prompt();
        if (video_set_mode(mode) == 0)
            break;
        setup_printf(undefined_mode_message, mode);
        mode = VID_MODE_ASK;
    }
    boot_params.hdr.vid_mode = mode;

    video_save_mode_params();
    if (restore_needed && saved_screen.data)
        video_restore_screen();
}
