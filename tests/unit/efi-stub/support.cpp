/*
 * Supplies the tests' sample memory map and repeatable byte patterns, and ties the stub's global
 * state to a fake firmware. The constructor resets the globals, fill() then runs efi_context_fill
 * for the chosen firmware, and the destructor clears the pointers so that the next test does not
 * inherit them.
 */
#include "support.h"

std::vector<Region> small_pc_map()
{
    return {
        conventional(0x1000, 0x9f000),
        region(0xa0000, 0x60000, EfiReservedMemoryType),
        conventional(0x100000, 7 * MiB),
        region(0x800000, 8 * MiB, EfiBootServicesData),
        conventional(16 * MiB, 1 * GiB - 16 * MiB),
        region(0xffc00000, 4 * MiB, EfiMemoryMappedIO),
    };
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9e3779b9u * (seed + 1);
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

EfiTest::EfiTest()
{
    ctx.image_handle = fw.image_handle;
    ctx.system_table = &fw.system_table;
    ctx.call_thunk = host_efi_call_thunk;
    ctx.firmware_is64 = 1;
    efi_stub_context = nullptr;
    efi_stub_system_table = nullptr;
    efi_file_chunk_size = 0x100000;
    host::cpu_tables.reset();
    host::image_start_value = 0;
    host::image_copy_length_value = 0;
    efi_loaded_image_end = 0;
}

EfiTest::~EfiTest()
{
    efi_loaded_image_end = 0;
    efi_stub_context = nullptr;
    efi_stub_system_table = nullptr;
}

void EfiTest::fill()
{
    fill(fw);
}

void EfiTest::fill(FakeFirmware& f)
{
    // Starting from an empty record keeps values of a previously filled firmware out of this one.
    ctx = {};
    ctx.image_handle = f.image_handle;
    ctx.system_table = &f.system_table;
    ctx.call_thunk = host_efi_call_thunk;
    ctx.firmware_is64 = 1;
    ASSERT_TRUE(efi_context_fill(&ctx));
}
