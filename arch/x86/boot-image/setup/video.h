// Text video modes of the setup program: the adapter records (VGA, VESA and
// BIOS text modes), the recorders of the screen in screen_info, mode
// selection with its menu, and the screen carried across the mode change.
//
// setup_main calls video_select_mode once, just before the switch to
// protected mode; everything else here serves it.
#pragma once
#include <stdint.h>

struct bios_regs;

// ---------------------------------------------------------------------------
// Mode values as loaders put them in vid_mode and users type them.
constexpr uint16_t VID_MODE_NORMAL   = 0xffff; // 80x25: mode id 0x0f00
constexpr uint16_t VID_MODE_EXTENDED = 0xfffe; // 8-point font: mode id 0x0f01
constexpr uint16_t VID_MODE_ASK      = 0xfffd; // prompt and menu
constexpr uint16_t VID_MODE_CURRENT  = 0x0f04; // keep the mode as it is
constexpr uint16_t VID_MODE_RECALC   = 0x8000; // reprogram the display end afterwards

// Mode id ranges of the three adapters.
constexpr uint16_t VGA_MODE_ID_BASE  = 0x0f00; // 0x0f00-0x0f07
constexpr uint16_t BIOS_MODE_ID_BASE = 0x0100; // + BIOS mode number
constexpr uint16_t VESA_MODE_ID_BASE = 0x0200; // + VBE mode number

// What the menu's input makes of "scan" in either case (video_entry_value):
// probe the BIOS modes and show the menu again.
constexpr uint32_t VIDEO_MENU_SCAN = 0x1ccb7;

struct video_mode_entry {
    uint16_t id;
    uint16_t cols;
    uint16_t rows;
    uint16_t depth; // 0: text
};
static_assert(sizeof(video_mode_entry) == 8, "mode entries are four words");

struct video_adapter {
    const char* name;
    int (*set_mode)(const video_mode_entry* mode); // 0 or -1
    int (*probe)(void);                           // number of entries in modes
    const video_mode_entry* modes;
    int mode_count;  // 0 until probed
    int probe_class; // 0: every start; 1: on "scan" only
    uint16_t ext_first, ext_count; // ids the set operation takes unlisted
};

// The adapter table, in the order of probing, listing and matching.
enum { VIDEO_ADAPTER_VGA, VIDEO_ADAPTER_VESA, VIDEO_ADAPTER_BIOS, VIDEO_ADAPTER_COUNT };
extern video_adapter video_adapters[VIDEO_ADAPTER_COUNT];

// ---------------------------------------------------------------------------
// Shared video state.
extern uint16_t text_segment; // 0xb000 (mode 7) or 0xb800
extern int adapter_class;     // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern int forced_cols, forced_rows; // counts of the last VGA/VESA set; 0: ask the BIOS
extern int restore_needed;    // the screen may have been cleared

constexpr int ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2;

// The setup heap's allocation pointer: a setup-segment offset, from the end
// of the program up to heap_end (owned by setup_main). Nothing is freed.
extern uint32_t heap_ptr;

// The screen found at entry to mode selection.
struct saved_screen_state {
    int cols, rows;
    int cursor_col, cursor_row;
    uint16_t* data; // cols x rows cells in the heap, or null
};
extern saved_screen_state saved_screen;

// Probe classes already probed (0: at every start, 1: on "scan").
extern uint8_t class_probed[2];

// ---------------------------------------------------------------------------
// Recorders (screen_info in boot_params).
void video_save_cursor(void);
void video_save_mode_params(void);

// Adapter operations.
int vga_adapter_probe(void);
int vesa_adapter_probe(void);
int bios_adapter_probe(void);
int vga_mode_set(const video_mode_entry* mode);
int vesa_mode_set(const video_mode_entry* mode);
int bios_mode_set(const video_mode_entry* mode);
int bios_mode_switch(uint8_t mode);
int video_mode_listed(uint16_t id);

// VGA registers.
uint16_t vga_crtc_port(void);
void vga_crtc_write(uint16_t port, uint8_t index, uint8_t value);
uint8_t vga_crtc_read(uint16_t port, uint8_t index);
void vga_load_8x8_font(void);
void vga_load_8x14_font(void);
void vga_480_scanlines(void);

// Mode selection.
void video_select_mode(void);
int video_set_mode(uint16_t mode);
void video_probe_adapters(int probe_class);
uint16_t video_mode_prompt(void); // the value the user picks (VID_MODE_ASK)
uint16_t video_mode_menu(void);
void video_menu_show(void);
char video_menu_next_label(char label);
// The value of typed characters (digits and letters, at most 4): each one a
// hexadecimal place, 'g'-'z' worth 16-35 and carrying into the next place.
uint32_t video_entry_value(const char* typed, int len);

// Screen carried across the mode change.
void video_save_screen(void);
void video_restore_screen(void);

// Keyboard and clock.
int kbd_key_ready(void);
int kbd_read_key(void);
void kbd_drain(void);
uint8_t rtc_seconds(void);
int kbd_read_key_timeout(void);

// Setup heap: free bytes (heap_end - heap_ptr, signed, so an inverted heap
// has none), and the 2-byte alignment every allocation starts with.
int32_t heap_free(void);
void heap_align(void);

// INT 10h with AX, BX, CX and DX as given, every other register from
// bios_regs_init; the registers the BIOS left are in *regs afterwards.
void video_bios(bios_regs* regs, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0);

// Text window the screen restore may write: 32 KiB from text_segment:0 (the
// whole of 0xb0000-0xb7fff or 0xb8000-0xbffff).
constexpr uint32_t TEXT_WINDOW_BYTES = 0x8000;
