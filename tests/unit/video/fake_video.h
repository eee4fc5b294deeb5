// A scripted video BIOS and display on top of the scripted PC (fake_bios.h):
// INT 10h mode setting and reading, cursor, fonts, EGA/VGA identification
// and VBE 4F00h-4F02h; the BIOS data area's screen fields; text memory; and
// the VGA registers the setup program reads (miscellaneous output, the
// attribute and graphics controllers' mode bits, the CRTC).
//
// A test makes one FakeVideo after its FakeBios and sets the fields; the
// video state of the setup program is reset by reset_video_state().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_bios.h"

namespace host {

enum class Display { cga, ega, vga };

struct BiosTextMode {
    uint16_t cols = 80, rows = 25, char_height = 16;
    bool text = true;
};

struct VbeMode {
    uint16_t attributes = 0x0f; // supported, BIOS output, colour, text
    uint16_t width = 132, height = 43;
    bool settable = true;
};

class FakeVideo {
public:
    explicit FakeVideo(FakeBios& bios);

    FakeBios& bios;

    // ---- adapter identification
    Display display = Display::vga;
    uint16_t ega_bx = 0x0003; // what AX=1200h BL=10h returns on EGA and VGA

    // ---- BIOS modes: the ones AH=00h accepts; any other leaves the mode
    // as it was.
    std::map<uint8_t, BiosTextMode> modes;
    uint8_t mode = 3;
    uint8_t page = 0;
    bool readback_bit7 = false; // AH=0Fh sets bit 7 of AL
    bool clears_screen = true;  // a mode set blanks the text memory

    // ---- cursor
    uint8_t cursor_row = 0, cursor_col = 0;
    uint8_t cursor_start = 6, cursor_end = 7;

    // ---- VBE
    bool vbe = false;
    std::string vbe_signature = "VESA";
    uint16_t vbe_version = 0x0200;
    uint16_t vbe_list_seg = 0xc000, vbe_list_off = 0x0100;
    std::map<uint16_t, VbeMode> vbe_modes; // what 4F01h describes
    uint16_t vbe_current = 0xffff;
    // Writes the mode list at vbe_list_seg:vbe_list_off, ended by 0xffff
    // unless terminated is false.
    void write_vbe_list(const std::vector<uint16_t>& list, bool terminated = true);

    // ---- BIOS data area (segment 0)
    void set_bda(uint16_t cols, uint8_t rows_minus_1, uint16_t char_height);
    uint16_t bda_cols() const;
    uint8_t bda_rows_minus_1() const;

    // ---- text memory at the text segment of the current mode
    uint32_t text_base() const { return mode == 7 ? 0xb0000 : 0xb8000; }
    uint16_t cell(uint32_t index) const; // index counts cells from the base
    void set_cell(uint32_t index, uint16_t v);

    // ---- VGA registers
    uint8_t misc_output = 0x67; // bit 0 set: colour, CRTC at 0x3d4
    std::vector<uint8_t> misc_writes;
    uint8_t crtc(uint8_t index) const;
    void set_crtc(uint8_t index, uint8_t v);

    // INT 10h calls other than teletype output, as "ax" or "ax/bx", in
    // order (bx only where the service reads it: AH=12h and 4F02h).
    std::vector<std::string> video_calls() const;

private:
    void apply_mode(uint8_t m);
    uint16_t crtc_port() const { return (misc_output & 1) ? 0x3d4 : 0x3b4; }
    uint16_t scanlines_ = 400;
    uint8_t attribute_index_ = 0;
};

} // namespace host

// The setup program's video state back to its start (what setup_entry's
// clearing of the zero-initialised data gives): adapter records unprobed,
// forced counts, flags and the saved screen cleared, boot_params zero, the
// heap from 0x5120 to heap_end.
void reset_video_state(uint32_t heap_end_value = 0xa000);
