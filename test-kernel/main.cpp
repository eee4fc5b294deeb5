// tk_main: checks where the test kernel runs against the references the
// boot image relocated (or left), reports the boot-parameters page over COM1
// and ends the run through the debug-exit port.
#include "tk_report.h"
#include "tk_serial.h"
#include "tk_hw.h"
#include "tk_kernel.h"
#include "tk_layout.h"
#include "tk_phys.h"
#include "tk_reloc.h"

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

// Where a symbol was linked: where it runs, less the shift of the kernel's
// virtual addresses (0 as linked, the relocation delta once relocated).
uint64_t linked(const void* p) { return (uint64_t)p - (tk_self.virt - TK_KERNEL_VIRT); }

uint64_t read_field(uint64_t address, unsigned width)
{
    if (width == 8)
        return *(const volatile uint64_t*)address;
    return *(const volatile uint32_t*)address;
}

bool reference_fault(tk_reloc_fault* fault, const char* kind, const void* at, uint64_t got, uint64_t want)
{
    *fault = {kind, (uint64_t)at, got, want};
    return false;
}

// The deliberate references of reloc_refs.S, each against its link-time
// value moved as a relocation by delta moves it: the 32-bit physical, 32S and
// 64-bit ones grow, the PC-relative one to the absolute symbol shrinks, the
// absolute ones stay.
bool check_references(uint64_t delta, tk_reloc_fault* fault)
{
    const uint64_t target = linked(&tk_reloc_target);
    const uint32_t want32 = (uint32_t)(target - TK_MAP_BASE + delta);
    if (tk_ref32 != want32)
        return reference_fault(fault, "32", &tk_ref32, tk_ref32, want32);
    if (tk_ref32s() != target + delta)
        return reference_fault(fault, "32s", (const void*)tk_ref32s, tk_ref32s(), target + delta);
    if (tk_ref64 != target + delta)
        return reference_fault(fault, "64", &tk_ref64, tk_ref64, target + delta);
    const uint32_t disp = *(const volatile uint32_t*)tk_pc32abs_field;
    const uint32_t want_disp = (uint32_t)(TK_ABS_MARKER - linked(tk_pc32abs_next) - delta);
    if (disp != want_disp || tk_ref_pc32abs() != TK_ABS_MARKER)
        return reference_fault(fault, "pc32-abs", tk_pc32abs_field, disp, want_disp);
    if (tk_abs_value() != TK_ABS_MARKER || tk_abs_ref64 != TK_ABS_MARKER || tk_abs_ref32 != TK_ABS_MARKER)
        return reference_fault(fault, "abs", &tk_abs_ref64, tk_abs_ref64, TK_ABS_MARKER);
    return true;
}

#ifdef TK_FULL_SIZE
// The per-processor segment: linked at virtual 0, its bytes at
// tk_percpu_load. A pointer stored in it grows with a relocation, an offset
// stored in it stays; a 32S reference to it from the moving code stays, a
// PC-relative one shrinks, and a PC-relative one out of it grows.
uint64_t percpu_field(uint64_t offset, unsigned width) { return read_field((uint64_t)tk_percpu_load + offset, width); }

bool check_percpu_references(uint64_t delta, tk_reloc_fault* fault)
{
    const uint64_t target = linked(&tk_reloc_target);
    const uint8_t* at = tk_percpu_load;
    uint64_t got = percpu_field(TK_PCPU_PTR_OFF, 8);
    if (got != target + delta)
        return reference_fault(fault, "percpu-64", at + TK_PCPU_PTR_OFF, got, target + delta);
    got = percpu_field(TK_PCPU_OFFSET_OFF, 8);
    if (got != TK_PCPU_MAGIC_OFF + 0x10)
        return reference_fault(fault, "percpu-offset", at + TK_PCPU_OFFSET_OFF, got, TK_PCPU_MAGIC_OFF + 0x10);
    got = percpu_field(TK_PCPU_REL_OFF, 4);
    const uint32_t want_rel = (uint32_t)(target - TK_PCPU_REL_OFF + delta);
    if (got != want_rel)
        return reference_fault(fault, "percpu-pc32-out", at + TK_PCPU_REL_OFF, got, want_rel);
    if (tk_pcpu_abs32s() != TK_PCPU_MAGIC_OFF + 0x20)
        return reference_fault(fault, "percpu-32s", (const void*)tk_pcpu_abs32s, tk_pcpu_abs32s(),
                               TK_PCPU_MAGIC_OFF + 0x20);
    const uint32_t disp = *(const volatile uint32_t*)tk_pcpu_rip_field;
    const uint32_t want_disp = (uint32_t)(TK_PCPU_MAGIC_OFF - linked(tk_pcpu_rip_next) - delta);
    if (disp != want_disp || tk_pcpu_rip() != TK_PCPU_MAGIC_OFF)
        return reference_fault(fault, "percpu-pc32-in", tk_pcpu_rip_field, disp, want_disp);
    return true;
}

const tk_reference_check reference_checks[] = {check_references, check_percpu_references};

// The zero-initialised memory past the file: every word cleared, then every
// 4 KiB page holding what was written to it. A page the tables do not map
// faults (and the exception ends the run); one that lies on memory something
// else uses shows up here or in what that something reports (the initrd's
// CRC, the page).
const char* check_zero_initialised()
{
    struct area { uint8_t* start; uint64_t size; };
    const area areas[] = {{tk_big_bss, TK_LARGE_BSS_SIZE}, {tk_brk, TK_LARGE_BRK_SIZE}};
    for (const area& a : areas) {
        volatile uint64_t* w = (volatile uint64_t*)a.start;
        for (uint64_t i = 0; i < a.size / 8; ++i)
            if (w[i] != 0)
                return ".bss or .brk not cleared";
        for (uint64_t p = 0; p < a.size; p += 4096)
            w[p / 8] = TK_BSS_PATTERN ^ p;
        for (uint64_t p = 0; p < a.size; p += 4096)
            if (w[p / 8] != (TK_BSS_PATTERN ^ p))
                return ".bss or .brk does not keep what was written";
    }
    return nullptr;
}
#else
const tk_reference_check reference_checks[] = {check_references};
#endif

// Bytes of each loadable segment where the placement should have put them
// and, in the full-size build, its zero-initialised memory.
const char* check_placement()
{
    if (tk_rodata_magic != TK_RODATA_MAGIC)
        return "placement of the text segment";
    if (tk_data_magic != TK_DATA_MAGIC)
        return "placement of the data segment";
#ifdef TK_FULL_SIZE
    if (percpu_field(TK_PCPU_MAGIC_OFF, 8) != TK_PCPU_MAGIC)
        return "placement of the per-processor segment";
    if (tk_init_magic != TK_INIT_MAGIC)
        return "placement of the init segment";
    return check_zero_initialised();
#else
    return nullptr;
#endif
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
    run.extent = (uint64_t)(_end - _text);
    run.entry_cr3 = entry_cr3;
    const boot_params* bp = static_cast<const boot_params*>(tk_phys(boot_params_addr, sizeof(boot_params)));

    tk_reloc_facts facts;
    facts.load = load;
    facts.virt_shift = tk_self.virt - TK_KERNEL_VIRT;
    facts.head_delta = delta;
    facts.target = run.target = tk_entry_target(bp);
    facts.table = tk_reloc_table;
    facts.table_size = (uint64_t)(tk_reloc_table_end - tk_reloc_table);
    facts.links_start = (uint64_t)tk_pml4;
    facts.links_end = (uint64_t)tk_page_links_end;
    facts.read = read_field;
    facts.references = reference_checks;
    facts.reference_count = sizeof reference_checks / sizeof reference_checks[0];
    const tk_reloc_verdict verdict = tk_reloc_judge(facts);
    run.reloc_fields = verdict.fields;
    run.unrelocated = verdict.pass && verdict.unrelocated;
    if (!verdict.pass) {
        run.reloc_fault = verdict.state;
        run.reloc_field = verdict.fault;
    }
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
