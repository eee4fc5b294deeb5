// Shared fixture of the EFI stub's host tests: a fake firmware, the call
// context the entry code would hand over (its thunk a host function), and
// small helpers for maps and memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "fake_efi.h"
#include "hw/descriptor_tables.h"
#include "hw/image_memory.h"

using host::efi::FakeFirmware;
using host::efi::FileSpec;
using host::efi::FakeGop;
using host::efi::FakePciIo;
using host::efi::FakeUga;
using host::efi::Region;

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

inline Region conventional(uint64_t start, uint64_t bytes)
{
    return {start, bytes / EFI_PAGE_SIZE, EfiConventionalMemory};
}
inline Region region(uint64_t start, uint64_t bytes, uint32_t type)
{
    return {start, bytes / EFI_PAGE_SIZE, type};
}

// The conventional regions of a small PC below 2 GiB, where the host can
// back pages at their own addresses: 4 KiB-640 KiB, 1-8 MiB, 16 MiB-1 GiB;
// boot-services data and reserved memory between them.
std::vector<Region> small_pc_map();

std::vector<uint8_t> pattern(size_t n, uint8_t seed);

class EfiTest : public ::testing::Test {
protected:
    FakeFirmware fw;
    efi_call_context ctx{};

    EfiTest();
    ~EfiTest() override;
    // efi_context_fill on the record, as efi_main and the builder begin;
    // with a firmware of its own for one row of a table.
    void fill();
    void fill(FakeFirmware& f);
    std::string console() const { return fw.console_text(); }
    efi_system_table* st() { return efi_stub_system_table; }
};
