// Byte-level checks of the shared records: what a loader or firmware writes
// at a given offset is what our fields read.
#include <gtest/gtest.h>

#include <cstring>

#include "boot_params.h"
#include "boot_params_asm.h" // its numbers are checked against the records as it is included
#include "efi.h"

namespace {

TEST(Records, HeaderFieldsReadWhatTheFileHoldsAtTheirOffsets)
{
    alignas(8) uint8_t page[BOOT_PARAMS_SIZE] = {};
    // "HdrS" at 0x202, version 2.13 at 0x206, the loader's kernel_alignment
    // at 0x230 and the sentinel at 0x1ef, written as bytes.
    std::memcpy(page + 0x202, "HdrS", 4);
    page[0x206] = 0x0d;
    page[0x207] = 0x02;
    page[0x230] = 0x00;
    page[0x231] = 0x00;
    page[0x232] = 0x20;
    page[0x1ef] = 0xff;
    page[0x2d0 + 20 + 16] = E820_ACPI; // type of the second e820 entry
    boot_params bp;
    std::memcpy(&bp, page, sizeof bp);
    EXPECT_EQ(bp.hdr.header, SETUP_HEADER_MAGIC);
    EXPECT_EQ(bp.hdr.version, BOOT_PROTOCOL_VERSION);
    EXPECT_EQ(bp.hdr.kernel_alignment, 0x200000u);
    EXPECT_EQ(bp.sentinel, 0xff);
    EXPECT_EQ(bp.e820_map[1].type, E820_ACPI);
}

TEST(Records, CompositeAddressesJoinTheHighAndLowHalves)
{
    boot_params bp = {};
    bp.hdr.cmd_line_ptr = 0x9000;
    bp.ext_cmd_line_ptr = 1;
    bp.hdr.ramdisk_image = 0x7f000000;
    bp.ext_ramdisk_image = 2;
    bp.hdr.ramdisk_size = 0x1000;
    EXPECT_EQ(boot_cmdline_address(&bp), 0x100009000ull);
    EXPECT_EQ(boot_ramdisk_address(&bp), 0x27f000000ull);
    EXPECT_EQ(boot_ramdisk_size(&bp), 0x1000ull);
}

TEST(Records, EfiSignaturesAndGuidsHaveTheirByteOrder)
{
    const uint8_t el64[4] = {'E', 'L', '6', '4'};
    uint32_t sig;
    std::memcpy(&sig, el64, 4);
    EXPECT_EQ(sig, EFI64_LOADER_SIGNATURE);

    const uint8_t ibi_syst[8] = {'I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T'};
    uint64_t systab;
    std::memcpy(&systab, ibi_syst, 8);
    EXPECT_EQ(systab, EFI_SYSTEM_TABLE_SIGNATURE);

    // 5B1B31A1-9562-11D2-8E3F-00A0C969723B as the firmware stores it.
    const uint8_t loaded_image[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                      0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
    EXPECT_EQ(std::memcmp(&EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded_image, 16), 0);
}

TEST(Records, EfiStatusCodesCarryTheErrorBit)
{
    EXPECT_FALSE(efi_error(EFI_SUCCESS));
    EXPECT_TRUE(efi_error(EFI_BUFFER_TOO_SMALL));
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, 0x8000000000000005ull);
    EXPECT_EQ(EFI_NOT_FOUND, 0x800000000000000eull);
    EXPECT_EQ(EFI_UNSUPPORTED, 0x8000000000000003ull);
}

} // namespace
