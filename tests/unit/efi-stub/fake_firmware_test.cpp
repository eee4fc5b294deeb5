// The fake firmware's own promises, on which every other test here leans:
// allocations change the map and its key, a stale key is refused, and after
// ExitBootServices any call fails the test.
#include <gtest/gtest-spi.h>

#include "support.h"

namespace {

using FakeFirmwareContract = EfiTest;

efi_status_t get_key(FakeFirmware& f, uint64_t* key)
{
    uint8_t buffer[4096];
    uint64_t size = sizeof buffer, dsize;
    uint32_t version;
    return f.boot_services.get_memory_map(&size, (efi_memory_descriptor*)buffer, key, &dsize, &version);
}

TEST_F(FakeFirmwareContract, PagesAreCarvedOutOfTheMapAndPutBack)
{
    fw.map = {conventional(16 * MiB, 16 * MiB)};
    uint64_t key0 = 0, key1 = 0;
    ASSERT_EQ(get_key(fw, &key0), EFI_SUCCESS);
    efi_physical_addr_t at = 20 * MiB;
    ASSERT_EQ(fw.boot_services.allocate_pages(AllocateAddress, EfiLoaderData, 256, &at), EFI_SUCCESS);
    ASSERT_EQ(fw.map.size(), 3u);
    EXPECT_EQ(fw.map[1].type, (uint32_t)EfiLoaderData);
    EXPECT_EQ(fw.map[1].start, 20 * MiB);
    ASSERT_EQ(get_key(fw, &key1), EFI_SUCCESS);
    EXPECT_NE(key0, key1);
    at = 20 * MiB + 4096;
    EXPECT_EQ(fw.boot_services.allocate_pages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND)
        << "taken pages cannot be claimed again";
    ASSERT_EQ(fw.boot_services.free_pages(20 * MiB, 256), EFI_SUCCESS);
    EXPECT_EQ(fw.map[1].type, (uint32_t)EfiConventionalMemory);
    EXPECT_TRUE(fw.page_blocks.empty());
}

TEST_F(FakeFirmwareContract, AStaleKeyIsRefusedAndAfterTheExitEveryCallFails)
{
    fw.map = small_pc_map();
    fill(); // the record keeps the services it took before the exit
    uint64_t key = 0;
    ASSERT_EQ(get_key(fw, &key), EFI_SUCCESS);
    void* p = nullptr;
    ASSERT_EQ(fw.boot_services.allocate_pool(EfiLoaderData, 64, &p), EFI_SUCCESS);
    EXPECT_EQ(fw.boot_services.exit_boot_services(fw.image_handle, key), EFI_INVALID_PARAMETER);
    ASSERT_EQ(get_key(fw, &key), EFI_SUCCESS);
    ASSERT_EQ(fw.boot_services.exit_boot_services(fw.image_handle, key), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited);

    EXPECT_NONFATAL_FAILURE(efi_call(ctx.free_pool, p), "after ExitBootServices");
    EXPECT_NONFATAL_FAILURE(efi_print(st(), "x"), "after ExitBootServices");
    EXPECT_NONFATAL_FAILURE(fw.boot_services.free_pool(p), "after ExitBootServices");
}

} // namespace
