// Shared set-up of the setup program's host tests: a fresh scripted PC and
// a zeroed boot-parameters page for every test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "fake_bios.h"
#include "setup.h"

extern int serial_console_port;

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&boot_params, 0, sizeof boot_params);
        heap_end = 0;
        serial_console_port = 0;
    }
    host::FakeBios bios;
};

// An e820 entry for scripts.
inline e820_entry ram(uint64_t addr, uint64_t size, uint32_t type = E820_RAM)
{
    return e820_entry{addr, size, type};
}
