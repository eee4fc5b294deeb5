// The setup program's own state and the steps of its main sequence.
#pragma once
#include <stdint.h>

#include "boot_params.h"

// The program's own boot-parameters page, in the zero-initialised data.
extern struct boot_params boot_params;

// First offset past the usable heap (the heap starts at the program's end);
// 0 bytes of heap until setup_main sets it.
extern uint32_t heap_end;

extern "C" void setup_main(void);

// Main-sequence steps that have host tests of their own.
void copy_loader_header(void);
void apply_old_cmdline_protocol(void);
void setup_heap(void);

// Memory and firmware tables.
int memory_detect(void);
int query_system_config(void);
// After memory_detect: 0 when the memory the 32-bit entry and the kernel
// need, [target, target + init_size), is usable RAM (or nothing says it is
// not) and the initrd lies outside it; otherwise prints how much the kernel
// needs, or where the initrd lies in it, and returns -1.
int memory_fits_kernel(void);

// Processor check: 0 when the processor can run the kernel.
int setup_validate_cpu(void);

// A20 and the switch to protected mode.
int kbc_wait_empty(void);
uint32_t a20_probe(uint32_t writes);
int a20_enable(void);
[[noreturn]] void enter_protected_mode(void);

// Console output (BIOS screen, copied to the serial console).
void setup_putchar(int ch);
void setup_puts(const char* s);
int setup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
