/*
 * Records each step in the shared cpu_tables instead of executing it; gdt_load copies the operand,
 * not its address.
 */
#include "hw/descriptor_tables.h"

namespace host {
CpuTables cpu_tables;
} // namespace host

void interrupts_disable(void)
{
    host::cpu_tables.interrupts_enabled = false;
    host::cpu_tables.events.push_back("cli");
}

void gdt_load(const struct gdt_pointer64* p)
{
    host::cpu_tables.gdt_loaded = true;
    host::cpu_tables.gdtr = *p;
    host::cpu_tables.events.push_back("lgdt");
}
