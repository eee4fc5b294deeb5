// The report the test kernel sends over COM1: one "tk: key=value" line per
// fact, numbers as 0x-prefixed lowercase hex, then "tk: PASS" or
// "tk: FAIL <reason>". tests/boot/bootcase.py parses it; keep the two in step.
//
//   tk: load=ADDR              physical address we run at
//   tk: virt=ADDR              virtual address of kernel_entry_64
//   tk: boot_params=ADDR
//   tk: loader=TYPE            hdr.type_of_loader
//   tk: loadflags=FLAGS
//   tk: vid_mode=MODE          hdr.vid_mode
//   tk: cmdline_ptr=ADDR       0: none
//   tk: cmdline=TEXT           bytes outside 0x20-0x7e and '\' as \xNN
//   tk: e820_entries=N
//   tk: e820=ADDR,SIZE,TYPE    one per entry (at most 128)
//   tk: alt_mem_k=K
//   tk: ext_mem_k=K
//   tk: screen=MODE,COLS,LINES,ISVGA,POINTS,X,Y,LFB_BASE,LFB_SIZE,WIDTH,HEIGHT,
//              DEPTH,LINELENGTH,RSIZE,RPOS,GSIZE,GPOS,BSIZE,BPOS,XSIZE,XPOS,PAGES,CAPS
//   tk: efi=SIGNATURE,SYSTAB,MEMMAP,MEMMAP_SIZE,DESC_SIZE,DESC_VERSION
//   tk: efi_md=TYPE,START,PAGES,ATTRIBUTE
//                              EFI boots ("EL64"/"EL32"): one per descriptor of
//                              the firmware's memory map, at its stride
//   tk: initrd=ADDR,SIZE,CRC32
//   tk: setup_data=TYPE,LEN    one per record of the chain, each followed by
//   tk: e820_ext=ADDR,SIZE,TYPE   type 1: one per e820 entry it holds
//   tk: pci_rom=VENDOR,DEVICE,ROM_SIZE,SEGMENT,BUS,DEV,FUNCTION,CRC32
//                              type 3: the device and the CRC-32 of its ROM copy
//   tk: sentinel=VALUE
//   tk: overlap=WHAT,TABLES    what of the live memory lies inside the kernel's
//                              own (none, efi_memmap, initrd, page_table), and
//                              how many page-table pages were reachable from
//                              the CR3 we were entered with
//   tk: tables_in_work_area=yes | no,ADDR
//                              with the target known: whether every page-table
//                              page reachable from the CR3 we were entered
//                              with lies inside [target, target + init_size);
//                              no: the first that does not
//   tk: target=ADDR            the entry code's target address (0: the page
//                              does not show it: the 64-bit entry)
//   tk: reloc_fields=N         fields of the relocation lists checked
//   tk: reloc=ok | unrelocated | the failing kind
//                              ok: relocated as the boot image had to (by
//                              load - 0x1000000 when it moved the kernel off
//                              the target, else not at all); unrelocated:
//                              left as linked though the kernel does not lie
//                              at 0x1000000, with the target unknown (a pass:
//                              the row knows whether it moved); kinds: list-32,
//                              list-inverse, list-64 (a listed field), table
//                              (no relocation table), 32, 32s, 64, pc32-abs,
//                              abs (the deliberate references), percpu-64,
//                              percpu-offset, percpu-pc32-out, percpu-32s,
//                              percpu-pc32-in (those into and out of the
//                              per-processor segment of the full-size build)
//   tk: reloc_fault=ADDR,GOT,WANT   the first field that disagreed
#pragma once
#include <stdint.h>

#include "boot_params.h"
#include "tk_reloc.h"

struct tk_run {
    uint64_t load = 0;                   // physical address of kernel_entry_64
    uint64_t virt = 0;                   // its virtual address
    uint64_t boot_params_addr = 0;       // RSI at entry
    uint64_t target = 0;                 // tk_entry_target
    uint64_t reloc_fields = 0;
    const char* reloc_fault = nullptr;   // nullptr: relocated as it had to be, else the reloc= value
    bool unrelocated = false;            // passed, left as linked (the target unknown)
    tk_reloc_fault reloc_field;          // the field behind reloc_fault, when one disagreed
    const char* placement_fault = nullptr;
    uint64_t extent = 0;                 // bytes of memory the kernel occupies from load
    uint64_t entry_cr3 = 0;              // CR3 at kernel_entry_64 (0: not known)
};

// Longest command line the report reads.
constexpr uint32_t TK_CMDLINE_MAX = 4096;
// setup_data records followed before the chain counts as endless.
constexpr int TK_SETUP_DATA_MAX = 64;
// EFI memory descriptors reported at most.
constexpr uint32_t TK_EFI_MD_MAX = 1024;
// Entries of one type-1 setup_data record reported at most.
constexpr uint32_t TK_E820_EXT_MAX = 1024;
// Page-table pages followed from CR3 before the walk counts as endless.
constexpr uint32_t TK_PAGE_TABLES_MAX = 8192;

// Writes the whole report for the page bp (nullptr: the page could not be
// mapped). Returns true for PASS.
bool tk_report(const boot_params* bp, const tk_run& run);
