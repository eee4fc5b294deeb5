// What the test kernel's assembly provides to its C++, and the facts of
// this run that its parts share.
#pragma once
#include <stdint.h>

// Where this run's kernel lies, set first thing by tk_main.
struct tk_self_info {
    uint64_t load; // physical address of kernel_entry_64
    uint64_t virt; // its virtual address
};
extern tk_self_info tk_self;

extern "C" {
// page_tables.S: tk_pml4 up to tk_page_links_end holds the links between
// the tables, which kernel_entry_64 moves by its delta.
extern uint64_t tk_pml4[512];
extern uint64_t tk_page_links_end[];

// reloc_table.S
extern const uint8_t tk_reloc_table[];
extern const uint8_t tk_reloc_table_end[];

// reloc_refs.S: the deliberate references.
extern uint64_t tk_reloc_target;
extern uint64_t tk_ref64;
extern uint32_t tk_ref32;
extern uint64_t tk_abs_ref64;
extern uint32_t tk_abs_ref32;
extern const uint64_t tk_data_magic;
extern const uint64_t tk_rodata_magic;
uint64_t tk_ref32s();
uint64_t tk_ref_rip();
uint64_t tk_entry_rip();
uint64_t tk_ref_pc32abs();
extern const uint8_t tk_pc32abs_field[]; // its displacement
extern const uint8_t tk_pc32abs_next[];  // the instruction after it
uint64_t tk_abs_value();

// kernel.ld: the first byte and the end of the kernel's memory (.bss included).
extern const char _text[];
extern const char _end[];
#ifdef TK_FULL_SIZE
// full_size.S and kernel-large.ld.S: the per-processor segment's bytes, the
// references into and out of it, the init segment's magic word and the
// zero-initialised memory past the file.
extern uint8_t tk_percpu_load[];
uint64_t tk_pcpu_abs32s();
uint64_t tk_pcpu_rip();
extern const uint8_t tk_pcpu_rip_field[];
extern const uint8_t tk_pcpu_rip_next[];
extern const uint64_t tk_init_magic;
extern uint8_t tk_big_bss[];
extern uint8_t tk_brk[];
#endif

// exceptions.S: 32 entries of 16 bytes each.
extern const char tk_exception_entries[];

// Called from the assembly.
[[noreturn]] void tk_main(uint64_t boot_params_addr, uint64_t load, uint64_t delta, uint64_t entry_cr3);
[[noreturn]] void tk_exception(uint64_t vector, uint64_t error, uint64_t rip);
}

// The magic words reloc_refs.S stores in the data and read-only segments.
constexpr uint64_t TK_DATA_MAGIC   = 0x617461642d6b7421; // "!tk-data"
constexpr uint64_t TK_RODATA_MAGIC = 0x6f646f722d6b7421; // "!tk-rodo"
// What the full-size build writes into each page of its zero-initialised memory.
constexpr uint64_t TK_BSS_PATTERN = 0x7373622d6b742120;  // " !tk-bss"
