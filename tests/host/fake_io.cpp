/*
 * Forwards each port access to the current model, which is never null because set_port_model
 * substitutes the default. Models are not owned, so one must be replaced before it is destroyed.
 */
#include "hw/io.h"

namespace host {
namespace {
PortModel default_model;
PortModel* current = &default_model;
} // namespace
void set_port_model(PortModel* model) { current = model ? model : &default_model; }
PortModel* port_model() { return current; }
} // namespace host

void outb(uint8_t value, uint16_t port) { host::port_model()->out8(port, value); }
uint8_t inb(uint16_t port) { return host::port_model()->in8(port); }
void outw(uint16_t value, uint16_t port) { host::port_model()->out16(port, value); }
uint16_t inw(uint16_t port) { return host::port_model()->in16(port); }
void io_delay(void) {}
