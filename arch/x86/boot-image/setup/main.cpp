// setup_main: the real-mode setup program's fixed sequence, from the
// loader's header to the switch to protected mode. Runs once, never returns.
#include "bios.h"
#include "boot_params_asm.h" // header.S's numbers, checked against the records here
#include "cmdline.h"
#include "cpu_features.h"
#include "hw/far.h"
#include "hw/realmode.h"
#include "setup.h"
#include "serial_console.h"
#include "setup_layout.h"
#include "video.h"

struct boot_params boot_params __attribute__((aligned(16)));
uint32_t heap_end;

namespace {
constexpr char DEBUG_NOTICE[] = "early console in setup code\n";
constexpr char ANCIENT_LOADER_WARNING[] =
    "WARNING: Ancient bootloader, some functionality may be limited!\n";
constexpr char CPU_UNSUITABLE_MESSAGE[] =
    "Unable to boot - please use a kernel appropriate for your CPU.\n";

// Old command-line protocol: magic and offset in the first sector.
constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;
constexpr uint32_t OLD_CMDLINE_MAGIC_OFFSET = 0x20;
constexpr uint32_t OLD_CMDLINE_OFFSET_OFFSET = 0x22;
constexpr uint32_t OLD_CMDLINE_HIGH_SEGMENT = 0x9000;

uint16_t setup_segment_word(uint32_t off)
{
    const uint8_t* p = static_cast<const uint8_t*>(setup_pointer(off));
    return (uint16_t)(p[0] | p[1] << 8);
}

// Tell the firmware the operating system will run in long mode.
void announce_long_mode(void)
{
    struct bios_regs regs;
    bios_regs_init(&regs);
    regs.ax = SYSTEM_TARGET_MODE;
    regs.bx = TARGET_MODE_LONG;
    bios_interrupt(BIOS_SYSTEM, &regs, nullptr);
}

// Shift-key state for the kernel, and the fastest typematic rate.
void keyboard_settings(void)
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = KEYBOARD_SHIFT_FLAGS;
    bios_interrupt(BIOS_KEYBOARD, &in, &out);
    boot_params.kbd_status = out.al;

    in.ax = KEYBOARD_TYPEMATIC; // BX stays 0: shortest delay, fastest rate
    bios_interrupt(BIOS_KEYBOARD, &in, nullptr);
}

// SpeedStep information; the carry flag is not looked at.
void speedstep_query(void)
{
    if (cpu_feature_words.level <= 5)
        return;
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = SYSTEM_SPEEDSTEP;
    in.edx = SPEEDSTEP_SIGNATURE;
    bios_interrupt(BIOS_SYSTEM, &in, &out);
    boot_params.ist_info[0] = out.eax;
    boot_params.ist_info[1] = out.ebx;
    boot_params.ist_info[2] = out.ecx;
    boot_params.ist_info[3] = out.edx;
}
} // namespace

void copy_loader_header(void)
{
    const uint8_t* src = static_cast<const uint8_t*>(setup_pointer(SETUP_HEADER_OFFSET));
    uint8_t* dst = reinterpret_cast<uint8_t*>(&boot_params.hdr);
    for (uint32_t i = 0; i < SETUP_HEADER_SIZE; i++)
        dst[i] = src[i];
}

void apply_old_cmdline_protocol(void)
{
    if (boot_params.hdr.cmd_line_ptr != 0)
        return;
    if (setup_segment_word(OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC)
        return;
    uint16_t off = setup_segment_word(OLD_CMDLINE_OFFSET_OFFSET);
    uint32_t seg = off < boot_params.hdr.setup_move_size ? read_ds() : OLD_CMDLINE_HIGH_SEGMENT;
    boot_params.hdr.cmd_line_ptr = (seg << 4) + off;
}

void setup_heap(void)
{
    const uint32_t start = setup_program_end();
    heap_end = start;
    if (!(boot_params.hdr.loadflags & CAN_USE_HEAP)) {
        setup_puts(ANCIENT_LOADER_WARNING);
        return;
    }
    // The heap ends where the loader said, but never within SETUP_STACK_SIZE
    // bytes below the stack pointer, and never below its own start.
    uint32_t end = (uint32_t)boot_params.hdr.heap_end_ptr + HEAP_END_PTR_BIAS;
    uint32_t sp = read_stack_pointer();
    uint32_t below_stack = sp > SETUP_STACK_SIZE ? sp - SETUP_STACK_SIZE : 0;
    if (end > below_stack)
        end = below_stack;
    if (end > start)
        heap_end = end;
}

void setup_main(void)
{
    copy_loader_header();
    apply_old_cmdline_protocol();
    setup_console_init();
    if (cmdline_option_present("debug") > 0)
        setup_puts(DEBUG_NOTICE);
    setup_heap();
    if (setup_validate_cpu() != 0) {
        setup_puts(CPU_UNSUITABLE_MESSAGE);
        setup_halt();
    }
    announce_long_mode();
    memory_detect();
    if (memory_fits_kernel() != 0)
        setup_halt();
    keyboard_settings();
    query_system_config();
    speedstep_query();
    video_select_mode();
    enter_protected_mode();
}
