/*
 * The full-size test kernel's layout (tk_large_layout.h), run through the C
 * preprocessor by the build. Linked for the top 2 GiB like the small one,
 * with 2 MiB pages, so that ld puts the segments at the payload offsets
 * 0x200000, 0xa00000, 0xc00000 and 0xc9c000:
 *
 *   text    0x1000000  code, read-only data, the relocation table
 *   data    0x1800000  data (the page tables among it)
 *   percpu  0x1885000  per-processor data, linked at virtual 0: its symbols
 *                      are offsets, which no relocation moves; the kernel
 *                      finds its bytes at tk_percpu_load
 *   init    0x189c000  init code and data, then .bss and .brk past the file
 *
 * Each segment's file bytes are padded to their fixed size; a content that
 * does not fit fails the link ("cannot move location counter backwards").
 */
#include "tk_large_layout.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_VIRT = 0xffffffff81000000;
KERNEL_PHYS = 0x1000000;

PHDRS
{
    text PT_LOAD FLAGS(5);   /* read, execute */
    data PT_LOAD FLAGS(6);   /* read, write */
    percpu PT_LOAD FLAGS(6);
    init PT_LOAD FLAGS(7);   /* read, write, execute */
    note PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = KERNEL_VIRT;
    _text = .;
    .text : AT(ADDR(.text) - KERNEL_VIRT + KERNEL_PHYS) {
        KEEP(*(.head.text))
        *(.text .text.*)
    } :text
    .notes : AT(ADDR(.notes) - KERNEL_VIRT + KERNEL_PHYS) {
        KEEP(*(.note.ovrin))
    } :text :note
    _rodata = ALIGN(64);
    .rodata _rodata : AT(ADDR(.rodata) - KERNEL_VIRT + KERNEL_PHYS) {
        *(.rodata .rodata.*)
        . = TK_LARGE_TEXT_SIZE - (_rodata - KERNEL_VIRT);
    } :text
    _etext = .;

    . = KERNEL_VIRT + TK_LARGE_DATA_OFFSET;
    _data = .;
    .data : AT(ADDR(.data) - KERNEL_VIRT + KERNEL_PHYS) {
        *(.data.page_aligned)
        *(.data .data.*)
        . = TK_LARGE_DATA_SIZE;
        /* Where the per-processor segment's bytes lie in the kernel's map. */
        tk_percpu_load = .;
    } :data
    _edata = .;

    .data..percpu 0 : AT(KERNEL_PHYS + TK_LARGE_PERCPU_OFFSET) {
        KEEP(*(.percpu.refs))
        *(.percpu .percpu.*)
        . = TK_LARGE_PERCPU_SIZE;
    } :percpu

    . = KERNEL_VIRT + TK_LARGE_INIT_OFFSET;
    .init : AT(ADDR(.init) - KERNEL_VIRT + KERNEL_PHYS) {
        *(.init.text .init.text.*)
        *(.init.data .init.data.*)
        . = TK_LARGE_INIT_SIZE;
    } :init

    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT + KERNEL_PHYS) {
        __bss_start = .;
        *(.bss.page_aligned)
        *(.bss .bss.*)
        *(COMMON)
    } :init
    .brk (NOLOAD) : AT(ADDR(.brk) - KERNEL_VIRT + KERNEL_PHYS) {
        *(.brk)
        . = ALIGN(16);
        __bss_end = .;
    } :init
    _end = .;

    /DISCARD/ : {
        *(.comment) *(.note.GNU-stack) *(.note.gnu.*) *(.eh_frame) *(.eh_frame_hdr)
        *(.init_array*) *(.fini_array*) *(.ctors) *(.dtors)
    }
}

kernel_entry_phys = KERNEL_PHYS;
tk_abs_marker = 0x345000;

ASSERT(kernel_entry_64 == KERNEL_VIRT, "kernel_entry_64 must be the first byte")
ASSERT(tk_percpu_load == KERNEL_VIRT + TK_LARGE_PERCPU_OFFSET, "the per-processor data follows the data")
ASSERT(tk_pcpu_magic == TK_PCPU_MAGIC_OFF && tk_pcpu_ptr == TK_PCPU_PTR_OFF &&
       tk_pcpu_offset == TK_PCPU_OFFSET_OFF && tk_pcpu_rel == TK_PCPU_REL_OFF,
       "the deliberate per-processor references open the segment")
ASSERT(ADDR(.init) == KERNEL_VIRT + TK_LARGE_INIT_OFFSET, "the init segment's place")
ASSERT(__bss_start % 16 == 0, ".bss is cleared from a 16-byte boundary")
