// Running the boot image's 32-bit assembly in a 64-bit host test: the routine
// runs in compatibility mode (the kernel's 32-bit user code segment), from a
// stack below 4 GiB, with the registers a test gives it. CPUID, RDMSR and
// WRMSR in it (hw/cpu_asm.h) reach the scripted processor (hw/cpu.h) through
// calls back into 64-bit code.
//
// The test executable must be linked without PIE (ovrin_add_compat32_test),
// so that its code and data lie below 4 GiB.
#pragma once
#include <stdint.h>

struct regs32 {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    uint32_t eflags; // the bits user mode may set: CF PF AF ZF SF DF OF; bit 1 is forced on
};

// The flags a routine can be seen to keep or change.
constexpr uint32_t EFLAGS_USER_BITS = 0x0cd5; // CF PF AF ZF SF DF OF

// Calls the 32-bit routine `fn` (near call, returns with ret) with the
// registers in r; returns the registers as it left them.
regs32 run32(void (*fn)(), regs32 r);

// False when this machine's kernel cannot run 32-bit code in a 64-bit
// process (tested once, in a child process).
bool compat32_available();
