// Host stand-in for port I/O: every access goes to the port model a test
// installs (fake UART, keyboard controller, interval timer, VGA registers...).
#pragma once
#include <stdint.h>

namespace host {
struct PortModel {
    virtual ~PortModel() = default;
    virtual uint8_t in8(uint16_t port) { (void)port; return 0xff; }
    virtual void out8(uint16_t port, uint8_t value) { (void)port; (void)value; }
    virtual uint16_t in16(uint16_t port) { return (uint16_t)(in8(port) | (in8(port + 1) << 8)); }
    virtual void out16(uint16_t port, uint16_t value) { out8(port, (uint8_t)value); out8(port + 1, (uint8_t)(value >> 8)); }
};
// The model in force; nullptr reads 0xff and drops writes.
void set_port_model(PortModel* model);
PortModel* port_model();
} // namespace host

void outb(uint8_t value, uint16_t port);
uint8_t inb(uint16_t port);
void outw(uint16_t value, uint16_t port);
uint16_t inw(uint16_t port);
void io_delay(void);
