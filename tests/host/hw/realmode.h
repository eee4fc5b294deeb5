// Host stand-in for the real-mode processor controls: each one is logged in
// the scripted BIOS's event list (tests/host/fake_bios.h); pm_jump throws
// host::ProtectedModeEntered with its arguments.
#pragma once
#include <stdint.h>

struct __attribute__((packed)) descriptor_pointer {
    uint16_t limit;
    uint32_t base;
};

namespace host {
struct ProtectedModeEntered {
    uint32_t entry;
    uint32_t params;
};
} // namespace host

void irq_disable(void);
uint32_t read_stack_pointer(void);
void load_idt(const struct descriptor_pointer* p);
void load_gdt(const struct descriptor_pointer* p);
void far_call_hook(const uint32_t* hook);
extern "C" [[noreturn]] void pm_jump(uint32_t entry, uint32_t params);
