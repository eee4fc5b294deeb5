// An 8250/16550 on the I/O ports as far as the boot console uses it: the
// line control register with its divisor-latch bit, the divisor latch, the
// transmit register and a line status register that may never say ready.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "hw/io.h"

struct FakeUart : host::PortModel {
    explicit FakeUart(uint16_t base = 0x3f8) : base(base) {}
    uint16_t base;
    uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
    bool ready = true;     // transmitter empty
    int status_reads = 0;
    std::string sent;      // bytes written to the transmit register
    std::vector<std::pair<int, uint8_t>> writes; // (offset, value), in order

    uint16_t divisor() const { return (uint16_t)(dlm << 8 | dll); }
    bool dlab() const { return lcr & 0x80; }

    uint8_t in8(uint16_t port) override
    {
        switch (port - base) {
        case 0: return dlab() ? dll : 0;
        case 1: return dlab() ? dlm : ier;
        case 3: return lcr;
        case 4: return mcr;
        case 5: status_reads++; return ready ? 0x60 : 0x00;
        default: return 0xff;
        }
    }
    void out8(uint16_t port, uint8_t v) override
    {
        int off = port - base;
        writes.emplace_back(off, v);
        switch (off) {
        case 0: if (dlab()) dll = v; else sent += (char)v; break;
        case 1: if (dlab()) dlm = v; else ier = v; break;
        case 2: fcr = v; break;
        case 3: lcr = v; break;
        case 4: mcr = v; break;
        }
    }
};
