// The VESA adapter record: the text modes a VESA BIOS (VBE 1.2 or newer)
// lists, set through VBE function 02h. Mode ids are 0x200 + the VBE mode
// number.
#include "bios.h"
#include "hw/far.h"
#include "setup.h"
#include "video.h"

// VBE information blocks, filled by the BIOS at ES:DI.
static uint8_t vesa_controller_info[256];
static uint8_t vesa_mode_info[256];

constexpr uint16_t VBE_MIN_VERSION = 0x0102; // 1.2: text modes are described
// Mode attributes: supported by the hardware, BIOS text output, graphics.
constexpr uint16_t VBE_ATTR_TEXT_MASK = 0x15;
constexpr uint16_t VBE_ATTR_TEXT = 0x05;
constexpr uint16_t VBE_MODE_LIST_END = 0xffff;

static uint16_t info_word(const uint8_t* block, int offset)
{
    return (uint16_t)(block[offset] | block[offset + 1] << 8);
}

static void vesa_call(bios_regs* r, uint16_t ax, uint16_t cx, uint16_t bx, uint8_t* block)
{
    bios_regs_init(r);
    r->ax = ax;
    r->bx = bx;
    r->cx = cx;
    if (block)
        r->edi = setup_offset(block);
    bios_interrupt(BIOS_VIDEO, r, r);
}

// 0 when the VBE mode n is a supported text mode with BIOS output; its
// description is in vesa_mode_info then.
static int vesa_text_mode_info(uint16_t n)
{
    bios_regs r;
    for (uint8_t& b : vesa_mode_info)
        b = 0;
    vesa_call(&r, VBE_MODE_INFO, n, 0, vesa_mode_info);
    if (r.ax != VBE_SUCCESS || (info_word(vesa_mode_info, 0) & VBE_ATTR_TEXT_MASK) != VBE_ATTR_TEXT)
        return -1;
    return 0;
}

int vesa_adapter_probe(void)
{
    bios_regs r;
    int count = 0;

    heap_align();
    video_adapters[VIDEO_ADAPTER_VESA].modes = (const video_mode_entry*)setup_pointer(heap_ptr);

    vesa_call(&r, VBE_CONTROLLER_INFO, 0, 0, vesa_controller_info);
    const uint8_t* info = vesa_controller_info;
    if (r.ax != VBE_SUCCESS || info[0] != 'V' || info[1] != 'E' || info[2] != 'S' || info[3] != 'A' ||
        info_word(info, 4) < VBE_MIN_VERSION)
        return 0;

    uint32_t off = info_word(info, 14);
    uint16_t seg = info_word(info, 16);
    // The list ends at its terminator, when the heap is full, or at the
    // end of its segment: a list that runs that far without a terminator
    // is not read beyond it (nor around to its start).
    while (off <= 0xfffe) {
        set_fs(seg);
        uint16_t n = rdfs16((uint16_t)off);
        off += 2;
        if (heap_free() < (int32_t)sizeof(video_mode_entry))
            break;
        if (n == VBE_MODE_LIST_END)
            break;
        if (n & 0xfe00) // only 0x000-0x1ff
            continue;
        if (vesa_text_mode_info(n))
            continue;
        video_mode_entry* e = (video_mode_entry*)setup_pointer(heap_ptr);
        e->id = (uint16_t)(n + VESA_MODE_ID_BASE);
        e->cols = info_word(vesa_mode_info, 0x12);
        e->rows = info_word(vesa_mode_info, 0x14);
        e->depth = 0;
        heap_ptr += sizeof(video_mode_entry);
        count++;
    }
    return count;
}

int vesa_mode_set(const video_mode_entry* mode)
{
    bios_regs r;
    uint16_t n = (uint16_t)(mode->id - VESA_MODE_ID_BASE);

    if (vesa_text_mode_info(n))
        return -1;
    vesa_call(&r, VBE_SET_MODE, 0, n, nullptr);
    if (r.ax != VBE_SUCCESS)
        return -1;
    forced_cols = mode->cols;
    forced_rows = mode->rows;
    restore_needed = 1;
    return 0;
}
