// The setup program's one way into the PC BIOS: a register record, the
// software interrupt that loads it and stores what the BIOS left, and the
// services and values the setup program relies on.
//
// bios_interrupt and setup_halt are assembly on the machine; host tests
// link a scripted BIOS (tests/host/fake_bios.h) in their place.
#pragma once
#include <stdint.h>

#include "setup_layout.h"

// One BIOS call's registers, in the order a pop-all followed by pops of GS,
// FS, ES, DS and the flags takes them from the stack (44 bytes).
struct bios_regs {
    union {
        struct {
            uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
            uint16_t gs, fs, es, ds;
            uint32_t eflags;
        };
        struct {
            uint16_t di, hdi, si, hsi, bp, hbp, sp, hsp;
            uint16_t bx, hbx, dx, hdx, cx, hcx, ax, hax;
        };
        struct {
            uint8_t edi_bytes[16];
            uint8_t bl, bh, ebx2, ebx3;
            uint8_t dl, dh, edx2, edx3;
            uint8_t cl, ch, ecx2, ecx3;
            uint8_t al, ah, eax2, eax3;
        };
    };
};
static_assert(sizeof(bios_regs) == BIOS_REGS_SIZE, "bios_regs is the 11 dwords bios_interrupt moves");
static_assert(__builtin_offsetof(bios_regs, eax) == 28, "eax is the pop-all image's last dword");
static_assert(__builtin_offsetof(bios_regs, eflags) == 40, "eflags ends the record");

// Flag bits callers test in bios_regs.eflags.
constexpr uint32_t EFLAGS_CF = 1u << 0;
constexpr uint32_t EFLAGS_ZF = 1u << 6;
constexpr uint32_t EFLAGS_IF = 1u << 9;

extern "C" {
// Issues INT int_no with every general register, DS, ES, FS, GS and the
// flags from *in; stores the registers as the BIOS left them into *out when
// out is not null. in and out may be the same record.
void bios_interrupt(uint8_t int_no, const struct bios_regs* in, struct bios_regs* out);

// Stops for good.
[[noreturn]] void setup_halt(void);
}

// Zeroes the record, sets CF (so a service that does not clear it reports
// failure), DS and ES to the current DS, FS and GS to the current ones.
void bios_regs_init(struct bios_regs* regs);

// ---------------------------------------------------------------------------
// BIOS services (interrupt numbers and function codes).
constexpr uint8_t BIOS_VIDEO     = 0x10;
constexpr uint8_t BIOS_SYSTEM    = 0x15;
constexpr uint8_t BIOS_KEYBOARD  = 0x16;
constexpr uint8_t BIOS_BOOTSTRAP = 0x19;
constexpr uint8_t BIOS_CLOCK     = 0x1a;

// INT 10h, AH (or AX where 16 bits wide).
constexpr uint8_t  VIDEO_SET_MODE          = 0x00; // AL mode
constexpr uint8_t  VIDEO_SET_CURSOR_SHAPE  = 0x01; // CH, CL
constexpr uint8_t  VIDEO_SET_CURSOR        = 0x02; // BH page, DH row, DL column
constexpr uint8_t  VIDEO_GET_CURSOR        = 0x03; // -> DH, DL, CH, CL
constexpr uint8_t  VIDEO_TELETYPE          = 0x0e; // AL byte, BX 7
constexpr uint8_t  VIDEO_GET_MODE          = 0x0f; // -> AL mode (low 7 bits)
constexpr uint16_t VIDEO_FONT_8X14         = 0x1111;
constexpr uint16_t VIDEO_FONT_8X8          = 0x1112;
constexpr uint8_t  VIDEO_ALT_SELECT        = 0x12; // BL selects:
constexpr uint8_t  VIDEO_ALT_EGA_INFO      = 0x10; //   EGA information in BX
constexpr uint8_t  VIDEO_ALT_SCANLINES     = 0x30;
constexpr uint8_t  VIDEO_ALT_PRINT_SCREEN  = 0x20;
constexpr uint8_t  VIDEO_ALT_CURSOR_EMUL   = 0x34;
constexpr uint16_t VIDEO_DISPLAY_COMBO     = 0x1a00; // AL = 0x1a when supported
constexpr uint16_t VBE_CONTROLLER_INFO     = 0x4f00;
constexpr uint16_t VBE_MODE_INFO           = 0x4f01;
constexpr uint16_t VBE_SET_MODE            = 0x4f02;
constexpr uint16_t VBE_SUCCESS             = 0x004f; // AX on success

// INT 15h.
constexpr uint32_t SYSTEM_E820             = 0xe820;
constexpr uint32_t SMAP_SIGNATURE          = 0x534d4150; // "SMAP"
constexpr uint16_t SYSTEM_E801             = 0xe801;
constexpr uint8_t  SYSTEM_EXT_MEMORY       = 0x88;
constexpr uint8_t  SYSTEM_CONFIG_TABLE     = 0xc0;
constexpr uint16_t SYSTEM_SPEEDSTEP        = 0xe980;
constexpr uint32_t SPEEDSTEP_SIGNATURE     = 0x47534943; // "GSIC"
constexpr uint16_t SYSTEM_TARGET_MODE      = 0xec00;
constexpr uint16_t TARGET_MODE_LONG        = 2;
constexpr uint16_t SYSTEM_A20_ENABLE       = 0x2401;

// INT 16h.
constexpr uint8_t  KEYBOARD_READ           = 0x00; // -> AL key
constexpr uint8_t  KEYBOARD_PEEK           = 0x01; // ZF clear when a key waits
constexpr uint8_t  KEYBOARD_SHIFT_FLAGS    = 0x02; // -> AL
constexpr uint16_t KEYBOARD_TYPEMATIC      = 0x0305; // BX 0: fastest

// INT 1Ah.
constexpr uint8_t  CLOCK_READ_RTC_TIME     = 0x02; // -> DH seconds (BCD)

// BIOS data area, offsets in segment 0.
constexpr uint16_t BDA_SCREEN_COLUMNS      = 0x44a;
constexpr uint16_t BDA_SCREEN_ROWS_MINUS_1 = 0x484;
constexpr uint16_t BDA_CHAR_HEIGHT         = 0x485;
