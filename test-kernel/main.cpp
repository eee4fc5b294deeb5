// tk_main: checks where the test kernel runs against the references the
// boot image relocated (or left), reports the boot-parameters page over COM1
// and ends the run through the debug-exit port.
#include "tk_report.h"
#include "tk_serial.h"
#include "tk_hw.h"
#include "tk_kernel.h"
#include "tk_layout.h"
#include "tk_phys.h"

tk_self_info tk_self;

namespace {
struct __attribute__((packed)) idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t  ist;
    uint8_t  type;      // 0x8e: present, DPL 0, 64-bit interrupt gate
    uint16_t offset_mid;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16, "a 64-bit gate is 16 bytes");

constexpr int EXCEPTIONS = 32;
constexpr uint64_t EXCEPTION_ENTRY_SIZE = 16; // exceptions.S
constexpr uint8_t GATE_INTERRUPT = 0x8e;

alignas(16) idt_gate idt[EXCEPTIONS];

void idt_init()
{
    for (int v = 0; v < EXCEPTIONS; ++v) {
        uint64_t entry = (uint64_t)tk_exception_entries + v * EXCEPTION_ENTRY_SIZE;
        idt[v] = idt_gate{(uint16_t)entry, TK_CS, 0, GATE_INTERRUPT,
                          (uint16_t)(entry >> 16), (uint32_t)(entry >> 32), 0};
    }
    tk_load_idt(idt, sizeof(idt) - 1);
}

// Each reference against where the kernel actually runs: the virtual ones
// against RIP-relative addresses, the 32-bit physical one (with the delta
// our page tables took) against the physical address, the absolute ones
// against the symbol's value. nullptr when all hold.
const char* check_relocations(uint64_t load, uint64_t delta)
{
    uint64_t target_virt = tk_ref_rip();
    uint64_t target_phys = load + (target_virt - tk_entry_rip());
    if ((uint64_t)tk_ref32 + delta != target_phys)
        return "32";
    if (tk_ref32s() != target_virt)
        return "32s";
    if (tk_ref64 != target_virt)
        return "64";
    if (tk_ref_pc32abs() != TK_ABS_MARKER)
        return "pc32-abs";
    if (tk_abs_value() != TK_ABS_MARKER || tk_abs_ref64 != TK_ABS_MARKER || tk_abs_ref32 != TK_ABS_MARKER)
        return "abs";
    return nullptr;
}

// Bytes of both loadable segments where the placement should have put them.
const char* check_placement()
{
    if (tk_rodata_magic != TK_RODATA_MAGIC)
        return "placement of the text segment";
    if (tk_data_magic != TK_DATA_MAGIC)
        return "placement of the data segment";
    return nullptr;
}
} // namespace

void tk_main(uint64_t boot_params_addr, uint64_t load, uint64_t delta, uint64_t entry_cr3)
{
    tk_self.load = load;
    tk_self.virt = tk_entry_rip();
    serial_init();
    idt_init();

    tk_run run;
    run.load = load;
    run.virt = tk_self.virt;
    run.boot_params_addr = boot_params_addr;
    run.placement_fault = check_placement();
    run.reloc_fault = check_relocations(load, delta);
    run.extent = (uint64_t)(_end - _text);
    run.entry_cr3 = entry_cr3;
    const boot_params* bp = static_cast<const boot_params*>(tk_phys(boot_params_addr, sizeof(boot_params)));
    bool pass = tk_report(bp, run);
    tk_exit(pass ? TK_EXIT_PASS : TK_EXIT_FAIL);
}

void tk_exception(uint64_t vector, uint64_t error, uint64_t rip)
{
    serial_puts("\ntk: FAIL exception ");
    serial_hex(vector);
    serial_puts(" error ");
    serial_hex(error);
    serial_puts(" at ");
    serial_hex(rip);
    serial_putc('\n');
    tk_exit(TK_EXIT_FAIL);
}
