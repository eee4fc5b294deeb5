// The scripted video BIOS and display: see fake_video.h.
#include "fake_video.h"

#include <cstring>

#include "setup.h"
#include "video.h"

namespace host {
namespace {
// AL = 4Fh says the VBE function exists and AH = 01h that this call failed, so a caller that
// compares AX with VBE_SUCCESS sees the refusal.
constexpr uint16_t VBE_FAILED = 0x014f;
} // namespace

// The handlers keep `this`, so the object must stay at its address for as long as bios may call
// them. They read the fields at the time of the call, which lets a test change display, modes or
// vbe after construction.
FakeVideo::FakeVideo(FakeBios& b) : bios(b)
{
    modes[3] = BiosTextMode{80, 25, 16, true};
    modes[7] = BiosTextMode{80, 25, 14, true};
    modes[0x13] = BiosTextMode{40, 25, 8, false};
    set_bda(80, 24, 16);

    // ---- modes
    bios.on_ah(BIOS_VIDEO, VIDEO_SET_MODE, [this](bios_regs& r) {
        // Bit 7 of AL is the caller's wish to keep the screen contents, not part of the mode
        // number: 0x83 selects mode 3. Whether the text memory is blanked depends on clears_screen
        // alone.
        uint8_t m = r.al & 0x7f;
        // Looked up with count() because modes[m] would insert a default entry and so make an
        // unknown mode exist.
        if (modes.count(m))
            apply_mode(m);
    });
    bios.on_ah(BIOS_VIDEO, VIDEO_GET_MODE, [this](bios_regs& r) {
        r.al = mode | (readback_bit7 ? 0x80 : 0);
        // The columns come from the BIOS data area, so a font call or a VBE mode set shows up here
        // too, not just AH=00h.
        r.ah = (uint8_t)bda_cols();
        r.bh = page;
    });

    // ---- cursor
    bios.on_ah(BIOS_VIDEO, VIDEO_SET_CURSOR_SHAPE, [this](bios_regs& r) {
        cursor_start = r.ch;
        cursor_end = r.cl;
    });
    bios.on_ah(BIOS_VIDEO, VIDEO_SET_CURSOR, [this](bios_regs& r) {
        cursor_row = r.dh;
        cursor_col = r.dl;
    });
    bios.on_ah(BIOS_VIDEO, VIDEO_GET_CURSOR, [this](bios_regs& r) {
        r.dh = cursor_row;
        r.dl = cursor_col;
        r.ch = cursor_start;
        r.cl = cursor_end;
    });

    // ---- fonts: the character height changes the row count of the
    // current scan lines.
    auto font = [this](uint16_t height) {
        // Integer division drops a partial row: 400 / 14 gives 28 rows, stored as 27, and 350 / 8
        // gives 43, stored as 42.
        uint16_t rows = (uint16_t)(scanlines_ / height);
        set_bda(bda_cols(), (uint8_t)(rows - 1), height);
    };
    // The lambda is captured by copy, since the local `font` is gone by the time a handler runs.
    bios.on_ax(BIOS_VIDEO, VIDEO_FONT_8X8, [font](bios_regs&) { font(8); });
    bios.on_ax(BIOS_VIDEO, VIDEO_FONT_8X14, [font](bios_regs&) { font(14); });

    // ---- alternate select (AH=12h) and display combination
    bios.on_ah(BIOS_VIDEO, VIDEO_ALT_SELECT, [this](bios_regs& r) {
        if (display == Display::cga)
            return; // no EGA BIOS: BL comes back as it went in
        // The scan line request gives 350 whatever AL asks for, and no later call returns to 400,
        // so each text mode set after it computes its rows from 350.
        if (r.bl == VIDEO_ALT_EGA_INFO)
            r.bx = ega_bx;
        else if (r.bl == VIDEO_ALT_SCANLINES)
            scanlines_ = 350; // takes effect at the next mode set
        r.al = 0x12;
    });
    bios.on_ax(BIOS_VIDEO, VIDEO_DISPLAY_COMBO, [this](bios_regs& r) {
        // Untouched registers are the answer of an adapter without this service; AL = 1Ah is the
        // sign that it exists.
        if (display != Display::vga)
            return;
        r.al = 0x1a;
        r.bx = 0x0008;
    });

    // ---- VBE
    bios.on_ax(BIOS_VIDEO, VBE_CONTROLLER_INFO, [this](bios_regs& r) {
        if (!vbe)
            return;
        // All 256 bytes are copied to the caller, so its buffer needs that much room, and the
        // fields not filled in below read as zero.
        uint8_t block[256] = {};
        // At most four bytes are taken, so a longer test signature cannot run into the version
        // field and a shorter one is padded with zeros.
        std::memcpy(block, vbe_signature.data(), vbe_signature.size() < 4 ? vbe_signature.size() : 4);
        block[4] = (uint8_t)vbe_version;
        block[5] = (uint8_t)(vbe_version >> 8);
        block[14] = (uint8_t)vbe_list_off;
        block[15] = (uint8_t)(vbe_list_off >> 8);
        block[16] = (uint8_t)vbe_list_seg;
        block[17] = (uint8_t)(vbe_list_seg >> 8);
        std::memcpy(setup_pointer(r.edi), block, sizeof block);
        r.ax = VBE_SUCCESS;
    });
    bios.on_ax(BIOS_VIDEO, VBE_MODE_INFO, [this](bios_regs& r) {
        auto m = vbe_modes.find(r.cx);
        if (!vbe || m == vbe_modes.end()) {
            r.ax = VBE_FAILED;
            return;
        }
        // Written in place: apart from the attributes, width and height, the caller's buffer keeps
        // what it held before.
        uint8_t* block = static_cast<uint8_t*>(setup_pointer(r.edi));
        block[0] = (uint8_t)m->second.attributes;
        block[1] = (uint8_t)(m->second.attributes >> 8);
        block[0x12] = (uint8_t)m->second.width;
        block[0x13] = (uint8_t)(m->second.width >> 8);
        block[0x14] = (uint8_t)m->second.height;
        block[0x15] = (uint8_t)(m->second.height >> 8);
        r.ax = VBE_SUCCESS;
    });
    bios.on_ax(BIOS_VIDEO, VBE_SET_MODE, [this](bios_regs& r) {
        // The whole of BX is the key, so a request with flag bits added to the mode number finds
        // no entry and fails.
        auto m = vbe_modes.find(r.bx);
        if (!vbe || m == vbe_modes.end() || !m->second.settable) {
            r.ax = VBE_FAILED;
            return;
        }
        vbe_current = r.bx;
        // `mode` is left as it was, so text_base() still follows the last BIOS mode. A 132x60 mode
        // stores 132 and 59; a height of 0 wraps to 0xff.
        set_bda(m->second.width, (uint8_t)(m->second.height - 1), 16);
        r.ax = VBE_SUCCESS;
    });

    // ---- VGA registers
    bios.on_port_in(0x3cc, [this](uint16_t, uint8_t& v) {
        v = misc_output;
        return true;
    });
    bios.on_port_out(0x3c2, [this](uint16_t, uint8_t v) {
        // Writes are logged without changing misc_output, so a write to 0x3c2 never moves the CRTC
        // port that crtc() and set_crtc() use.
        misc_writes.push_back(v);
        return true;
    });
    bios.on_port_out(0x3c0, [this](uint16_t, uint8_t v) {
        attribute_index_ = v;
        return true;
    });
    bios.on_port_in(0x3c1, [this](uint16_t, uint8_t& v) {
        bool text = modes[mode].text;
        // Bit 0 of the mode control register tells graphics (0x41) from text (0x0c). The index
        // must be exactly 0x10, as the byte written to 0x3c0 is kept whole.
        v = attribute_index_ == 0x10 ? (text ? 0x0c : 0x41) : 0x00;
        return true;
    });
    // This also blanks the text memory, so cells a test wants on the screen must be written after
    // construction.
    apply_mode(3);
}

// The caller must pass a key of `modes`; the lookup below would otherwise create a default 80x25
// text mode.
void FakeVideo::apply_mode(uint8_t m)
{
    // Set before the clearing loop, because text_base() depends on it: mode 7 clears from 0xb0000,
    // the others from 0xb8000.
    mode = m;
    const BiosTextMode& spec = modes[m];
    uint16_t rows = spec.rows;
    // After a 350 line request the listed row count no longer holds: mode 3, with characters 16
    // lines high, gets 350 / 16 = 21 rows.
    if (scanlines_ == 350 && spec.text)
        rows = (uint16_t)(350 / spec.char_height);
    set_bda(spec.cols, (uint8_t)(rows - 1), spec.char_height);
    // A text mode starts with its cursor at the first cell; the graphics
    // controller's miscellaneous bit 0 tells graphics from text.
    set_crtc(0x0f, spec.text ? 0 : 0x5a);
    bios.indexed_registers[0x3ce][0x06] = spec.text ? 0x0e : 0x05;
    if (clears_screen)
        for (uint32_t i = 0; i < 0x4000; i++)
            set_cell(i, 0x0720);
}

void FakeVideo::write_vbe_list(const std::vector<uint16_t>& list, bool terminated)
{
    FarMemory& mem = far_memory();
    uint32_t off = vbe_list_off;
    // Stores low byte first. The casts keep the offset within 16 bits, so a list that reaches the
    // end of the segment goes on at its start.
    auto put = [&](uint16_t v) {
        mem.write8(mem.linear(vbe_list_seg, (uint16_t)off), (uint8_t)v);
        mem.write8(mem.linear(vbe_list_seg, (uint16_t)(off + 1)), (uint8_t)(v >> 8));
        off += 2;
    };
    for (uint16_t v : list)
        put(v);
    if (terminated)
        put(0xffff);
}

void FakeVideo::set_bda(uint16_t cols, uint8_t rows_minus_1, uint16_t char_height)
{
    FarMemory& mem = far_memory();
    mem.bytes[0x44a] = (uint8_t)cols;
    mem.bytes[0x44b] = (uint8_t)(cols >> 8);
    mem.bytes[0x484] = rows_minus_1;
    mem.bytes[0x485] = (uint8_t)char_height;
    mem.bytes[0x486] = (uint8_t)(char_height >> 8);
}

uint16_t FakeVideo::bda_cols() const
{
    const FarMemory& mem = far_memory();
    return (uint16_t)(mem.bytes[0x44a] | mem.bytes[0x44b] << 8);
}

uint8_t FakeVideo::bda_rows_minus_1() const { return far_memory().bytes[0x484]; }

uint16_t FakeVideo::cell(uint32_t index) const
{
    const FarMemory& mem = far_memory();
    uint32_t a = text_base() + index * 2;
    return (uint16_t)(mem.read8(a) | mem.read8(a + 1) << 8);
}

void FakeVideo::set_cell(uint32_t index, uint16_t v)
{
    FarMemory& mem = far_memory();
    uint32_t a = text_base() + index * 2;
    mem.write8(a, (uint8_t)v);
    mem.write8(a + 1, (uint8_t)(v >> 8));
}

uint8_t FakeVideo::crtc(uint8_t index) const
{
    // find() keeps this const lookup from creating registers. The port follows misc_output bit 0,
    // so changing that field after a set_crtc() makes crtc() look at the other port's registers.
    auto port = bios.indexed_registers.find(crtc_port());
    if (port == bios.indexed_registers.end())
        return 0;
    auto reg = port->second.find(index);
    return reg == port->second.end() ? 0 : reg->second;
}

void FakeVideo::set_crtc(uint8_t index, uint8_t v) { bios.indexed_registers[crtc_port()][index] = v; }

std::vector<std::string> FakeVideo::video_calls() const
{
    std::vector<std::string> out;
    for (const BiosCall& c : bios.calls) {
        if (c.int_no != BIOS_VIDEO || c.in.ah == VIDEO_TELETYPE)
            continue;
        std::string s = hex4(c.in.ax);
        // The cursor shape and VBE mode information calls get CX appended instead, since that is
        // the register their handlers read.
        if (c.in.ah == VIDEO_ALT_SELECT || c.in.ax == VBE_SET_MODE)
            s += "/" + hex4(c.in.bx);
        else if (c.in.ah == VIDEO_SET_CURSOR_SHAPE || c.in.ax == VBE_MODE_INFO)
            s += "/" + hex4(c.in.cx);
        out.push_back(s);
    }
    return out;
}

} // namespace host

void reset_video_state(uint32_t heap_end_value)
{
    // The order must match the adapter indices, and there must be a name for each index below
    // VIDEO_ADAPTER_COUNT.
    static const char* const names[] = {"VGA", "VESA", "BIOS"};
    for (int i = 0; i < VIDEO_ADAPTER_COUNT; i++) {
        video_adapters[i].name = names[i];
        video_adapters[i].modes = nullptr;
        video_adapters[i].mode_count = 0;
    }
    text_segment = 0;
    adapter_class = 0;
    forced_cols = forced_rows = 0;
    restore_needed = 0;
    class_probed[0] = class_probed[1] = 0;
    saved_screen = saved_screen_state{};
    std::memset(&boot_params, 0, sizeof boot_params);
    // Passing 0x5120 as heap_end_value therefore leaves an empty heap.
    heap_ptr = 0x5120;
    heap_end = heap_end_value;
}
