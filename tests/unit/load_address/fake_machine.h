// The machine as the randomiser sees it in these tests: the console it
// prints on, the decompressor's globals, a processor (tests/host/hw/cpu.h)
// whose CPUID leaf 1 answers the feature questions, and an interval timer on
// the I/O ports.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

#include "hw/cpu.h"
#include "hw/image_memory.h"
#include "hw/io.h"

namespace fake {

extern std::string console; // everything console_write printed

// Leaf 1 of cpu's CPUID table with or without RDRAND (ECX bit 30) and the
// time-stamp counter (EDX bit 4).
void set_features(host::FakeCpu& cpu, bool rdrand, bool tsc);

// Counter 0 of an i8254 that answers the read-back command 0xc2 with its
// status and count; the first `null_reads` read-backs report a null count.
struct Pit : host::PortModel {
    explicit Pit(uint16_t count, int null_reads = 0) : count(count), null_reads(null_reads) {}
    uint16_t count;
    int null_reads;
    int read_backs = 0;
    int bad_commands = 0;
    std::deque<uint8_t> latched;

    void out8(uint16_t port, uint8_t value) override
    {
        if (port != 0x43 || value != 0xc2) {
            ++bad_commands;
            return;
        }
        uint8_t status = 0x34 | (read_backs < null_reads ? 0x40 : 0);
        ++read_backs;
        latched = {status, (uint8_t)count, (uint8_t)(count >> 8)};
    }
    uint8_t in8(uint16_t port) override
    {
        if (port != 0x40 || latched.empty())
            return 0xff;
        uint8_t b = latched.front();
        latched.pop_front();
        return b;
    }
};

} // namespace fake
