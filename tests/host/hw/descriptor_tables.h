// Host stand-in for the interrupt flag and the descriptor-table register:
// each step is recorded in host::cpu_tables (fake_descriptor_tables.cpp), in
// order, with the operand LGDT read.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct __attribute__((packed)) gdt_pointer64 {
    uint16_t limit;
    uint64_t base;
};

namespace host {
struct CpuTables {
    bool interrupts_enabled = true;
    bool gdt_loaded = false;
    gdt_pointer64 gdtr{};
    std::vector<std::string> events; // "cli", "lgdt"
    void reset() { *this = CpuTables{}; }
};
extern CpuTables cpu_tables;
} // namespace host

void interrupts_disable(void);
void gdt_load(const struct gdt_pointer64* p);
