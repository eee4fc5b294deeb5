// Leaving real mode: the loader's hook, A20, quiet interrupt controllers,
// the null interrupt table, the setup's descriptor table and the jump to the
// 32-bit entry at code32_start with the boot-parameters page in ESI.
#include "bios.h"
#include "hw/far.h"
#include "hw/io.h"
#include "hw/realmode.h"
#include "setup.h"

namespace {
constexpr char A20_FAILED_MESSAGE[] = "A20 gate not responding, unable to boot...\n";

constexpr uint16_t CMOS_INDEX = 0x70;
constexpr uint8_t CMOS_NMI_DISABLE = 0x80;
constexpr uint16_t FPU_CLEAR_BUSY = 0xf0;
constexpr uint16_t FPU_RESET = 0xf1;
constexpr uint16_t PIC_MASTER_DATA = 0x21;
constexpr uint16_t PIC_SLAVE_DATA = 0xa1;
constexpr uint8_t PIC_MASK_ALL = 0xff;
constexpr uint8_t PIC_MASK_ALL_BUT_CASCADE = 0xfb;

// Null, null, flat 4 GiB code (0x10), flat 4 GiB data (0x18), and a 32-bit
// task-state segment at linear 0x1000 (0x20) that the task register needs.
const uint64_t setup_gdt[5] __attribute__((aligned(16))) = {
    0,
    0,
    0x00cf9b000000ffffULL,
    0x00cf93000000ffffULL,
    0x0000890010000067ULL,
};

const struct descriptor_pointer null_idt = {0, 0};
struct descriptor_pointer gdt_pointer;

void quiet_interrupts(void)
{
    if (boot_params.hdr.realmode_swtch) {
        uint32_t hook = boot_params.hdr.realmode_swtch;
        far_call_hook(&hook);
        // Whatever the hook left, no interrupt may arrive from here on: the
        // interrupt table is about to become empty.
        irq_disable();
    } else {
        irq_disable();
        outb(CMOS_NMI_DISABLE, CMOS_INDEX);
        io_delay();
    }
}
} // namespace

void enter_protected_mode(void)
{
    quiet_interrupts();

    if (a20_enable() != 0) {
        setup_puts(A20_FAILED_MESSAGE);
        setup_halt();
    }

    outb(0, FPU_CLEAR_BUSY);
    io_delay();
    outb(0, FPU_RESET);
    io_delay();

    outb(PIC_MASK_ALL, PIC_SLAVE_DATA);
    io_delay();
    outb(PIC_MASK_ALL_BUT_CASCADE, PIC_MASTER_DATA);
    io_delay();

    load_idt(&null_idt);

    gdt_pointer.limit = sizeof(setup_gdt) - 1;
    gdt_pointer.base = setup_linear_base() + setup_offset(setup_gdt);
    load_gdt(&gdt_pointer);

    pm_jump(boot_params.hdr.code32_start, setup_linear_base() + setup_offset(&boot_params));
}
