/*
 * The test kernel's layout: linked for the top 2 GiB of the address space,
 * virtual 0xffffffff81000000 = physical 0x1000000, kernel_entry_64 first.
 *
 * Two loadable segments in ascending order, each stored in the file 4 KiB
 * past its place (the ELF headers come first), so a boot image that places
 * segments by p_paddr moves every one of them down towards the buffer's
 * start without overwriting a later one. A note segment rides along inside
 * the first: boot images ignore it.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_VIRT = 0xffffffff81000000;
KERNEL_PHYS = 0x1000000;

PHDRS
{
    text PT_LOAD FLAGS(5);   /* read, execute */
    data PT_LOAD FLAGS(6);   /* read, write */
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
    .rodata : AT(ADDR(.rodata) - KERNEL_VIRT + KERNEL_PHYS) {
        *(.rodata .rodata.*)
    } :text
    .notes : AT(ADDR(.notes) - KERNEL_VIRT + KERNEL_PHYS) {
        KEEP(*(.note.ovrin))
    } :text :note
    _etext = .;

    . = ALIGN(4096);
    _data = .;
    .data : AT(ADDR(.data) - KERNEL_VIRT + KERNEL_PHYS) {
        *(.data.page_aligned)
        *(.data .data.*)
    } :data
    _edata = .;

    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT + KERNEL_PHYS) {
        . = ALIGN(16);
        __bss_start = .;
        *(.bss.page_aligned)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    } :data
    _end = .;

    /DISCARD/ : {
        *(.comment) *(.note.GNU-stack) *(.note.gnu.*) *(.eh_frame) *(.eh_frame_hdr)
        *(.init_array*) *(.fini_array*) *(.ctors) *(.dtors)
    }
}

/* The ELF entry point is the physical address of the first loaded byte. */
kernel_entry_phys = KERNEL_PHYS;

/* An absolute symbol: references to it must keep its value wherever the
 * kernel runs. The PC-relative one is the inverse list's business. */
tk_abs_marker = 0x345000;

ASSERT(kernel_entry_64 == KERNEL_VIRT, "kernel_entry_64 must be the first byte")
ASSERT(_end - _text < 0x200000, "the test kernel must fit one 2 MiB page")
