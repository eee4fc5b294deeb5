// The option-ROM records: contents, the chain they join, and the devices a
// failure costs.
#include <cstring>
#include <functional>

#include "support.h"

namespace {

// bp stands in for the boot parameters whose hdr.setup_data heads the record chain. It is zeroed
// because a head of 0 means an empty chain. Links are addresses stored as 64-bit integers, which
// chain() casts back to pointers until it meets 0; rom() reads the payload that follows a record's
// header.
class PciRom : public EfiTest {
protected:
    PciRom()
    {
        fill();
        std::memset(&bp, 0, sizeof bp);
    }
    boot_params bp;
    std::vector<const setup_data*> chain() const
    {
        std::vector<const setup_data*> out;
        for (uint64_t a = bp.hdr.setup_data; a; a = ((const setup_data*)(uintptr_t)a)->next)
            out.push_back((const setup_data*)(uintptr_t)a);
        return out;
    }
    static const pci_rom_data* rom(const setup_data* r) { return (const pci_rom_data*)r->data; }
};

TEST_F(PciRom, NoPciDeviceTouchesNothing)
{
    efi_setup_pci_roms(&bp);
    // A single query shows there are no handles, so neither a pool allocation nor a second query
    // follows.
    EXPECT_EQ(fw.calls, std::vector<std::string>{"LocateHandle PciIo"});
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(PciRom, ARecordHoldsTheDeviceAndACopyOfItsRom)
{
    std::vector<uint8_t> image = pattern(64 * KiB, 20);
    FakePciIo& pci = fw.add_pci(0x8086, 0x100e, image);
    // Four different location values make a swapped pair of fields show up in the checks below.
    pci.segment = 1;
    pci.bus = 0x20;
    pci.device = 0x1f;
    pci.function = 7;
    efi_setup_pci_roms(&bp);
    EXPECT_EQ(fw.count("AllocatePool 65600"), 1u) << "RomSize + 64";
    auto records = chain();
    ASSERT_EQ(records.size(), 1u);
    const setup_data* r = records[0];
    EXPECT_EQ(r->type, SETUP_DATA_PCI_ROM);
    EXPECT_EQ(r->len, 65584u) << "RomSize + 48";
    EXPECT_EQ(r->next, 0u);
    EXPECT_EQ(rom(r)->vendor, 0x8086);
    EXPECT_EQ(rom(r)->devid, 0x100e);
    EXPECT_EQ(rom(r)->rom_size, 65536u);
    EXPECT_EQ(rom(r)->segment, 1u);
    EXPECT_EQ(rom(r)->bus, 0x20u);
    EXPECT_EQ(rom(r)->device, 0x1fu);
    EXPECT_EQ(rom(r)->function, 7u);
    // A 16-byte setup_data header and 48 bytes of device fields precede the image, hence offset
    // 64. The record's len leaves out the header, so it is 65536 + 48 while the allocation is
    // 65536 + 64.
    EXPECT_EQ(std::memcmp((const uint8_t*)r + 64, image.data(), image.size()), 0);
    EXPECT_EQ(fw.pools.size(), 1u) << "the handle buffer goes back, the record stays";
    EXPECT_EQ(fw.pools.begin()->second, 65600u);
}

TEST_F(PciRom, EachFailureCostsOneDevice)
{
    struct Case {
        const char* what;
        std::function<void(FakePciIo&)> spoil; // applied to the second of three devices
        std::string message;
        // Attributes, image pointer and size are checked before the record is allocated; vendor,
        // device ID and location are read after it, so those failures must free it. In the 32-bit
        // row, 0xffffffff - 47 + 48 is 2^32, one more than len can hold. In the last row, 2^64 -
        // 11 + 64 would wrap to 53, a tiny buffer for a huge ROM.
        bool allocated; // the spoiled device's record was allocated (and freed again)
    } cases[] = {
        {"the vendor read fails", [](FakePciIo& p) { p.vendor_status = EFI_DEVICE_ERROR; },
         "Failed to read rom->vendor\r\n", true},
        {"the device-ID read fails", [](FakePciIo& p) { p.devid_status = EFI_DEVICE_ERROR; },
         "Failed to read rom->devid\r\n", true},
        {"the location fails", [](FakePciIo& p) { p.location_status = EFI_DEVICE_ERROR; }, "", true},
        {"the attributes fail", [](FakePciIo& p) { p.attributes_status = EFI_UNSUPPORTED; }, "", false},
        {"no ROM image in memory", [](FakePciIo& p) { p.protocol.rom_image = nullptr; }, "", false},
        {"a ROM of size 0", [](FakePciIo& p) { p.protocol.rom_size = 0; }, "", false},
        {"a record length past 32 bits", [](FakePciIo& p) { p.protocol.rom_size = 0xffffffffull - 47; },
         "Failed to alloc mem for rom\r\n", false},
        {"RomSize + 64 past 2^64", [](FakePciIo& p) { p.protocol.rom_size = ~0ull - 10; },
         "Failed to alloc mem for rom\r\n", false},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        // bp outlives the row, so without this the new records would be appended to the previous
        // row's chain.
        std::memset(&bp, 0, sizeof bp);
        f.add_pci(0x1000, 1, pattern(512, 1));
        c.spoil(f.add_pci(0x2000, 2, pattern(1024, 2)));
        f.add_pci(0x3000, 3, pattern(2048, 3));
        efi_setup_pci_roms(&bp);
        auto records = chain();
        ASSERT_EQ(records.size(), 2u) << c.what;
        EXPECT_EQ(rom(records[0])->vendor, 0x1000) << c.what;
        EXPECT_EQ(rom(records[1])->vendor, 0x3000) << c.what;
        EXPECT_EQ(f.console_text(), c.message) << c.what;
        EXPECT_EQ(f.pools.size(), 2u) << c.what << ": only the two records stay";
        // 1088 is the spoiled device's 1024-byte ROM plus 64; its neighbours ask for 576 and 2112,
        // so the count concerns that device alone.
        EXPECT_EQ(f.count("AllocatePool 1088"), c.allocated ? 1u : 0u) << c.what;
    }
}

TEST_F(PciRom, AHandleWithANullInterfaceIsPassedOver)
{
    efi_handle_t h = fw.add_handle();
    fw.install(h, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
    // Added after the null handle, so its record appears only if the loop continues past that
    // handle.
    fw.add_pci(0x3000, 3, pattern(100, 3));
    efi_setup_pci_roms(&bp);
    ASSERT_EQ(chain().size(), 1u);
    EXPECT_EQ(rom(chain()[0])->vendor, 0x3000);
}

TEST_F(PciRom, NewRecordsFollowTheLastRecordAlreadyOnTheChain)
{
    setup_data first{}, second{};
    first.type = 0x7001;
    second.type = 0x7002;
    // second.next stays 0 and marks the end of the chain; the stub has to walk there and link its
    // first record to it, not replace the head.
    first.next = (uint64_t)(uintptr_t)&second;
    bp.hdr.setup_data = (uint64_t)(uintptr_t)&first;
    fw.add_pci(0x1000, 1, pattern(10, 1));
    fw.add_pci(0x2000, 2, pattern(20, 2));
    efi_setup_pci_roms(&bp);
    auto records = chain();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], &first) << "the header field is unchanged";
    EXPECT_EQ(records[1], &second);
    EXPECT_EQ(rom(records[2])->vendor, 0x1000);
    EXPECT_EQ(rom(records[3])->vendor, 0x2000);
}

TEST_F(PciRom, HandleQueryFailures)
{
    struct Case {
        const char* what;
        const char* fail;
        // Which matching call fails. The first handle query succeeds in sizing the buffer, so
        // failing the second leaves that buffer allocated, and the empty pool list below shows it
        // was freed.
        int n;
        std::string message;
    } cases[] = {
        {"no pool for the handles", "AllocatePool", 1, "Failed to alloc mem for pci_handle\r\n"},
        {"the second query fails", "LocateHandle PciIo", 2, ""},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        std::memset(&bp, 0, sizeof bp);
        f.add_pci(0x1000, 1, pattern(10, 1));
        f.fail_nth(c.fail, c.n, EFI_OUT_OF_RESOURCES);
        efi_setup_pci_roms(&bp);
        EXPECT_EQ(bp.hdr.setup_data, 0u) << c.what;
        EXPECT_EQ(f.console_text(), c.message) << c.what;
        EXPECT_TRUE(f.pools.empty()) << c.what;
    }
}

} // namespace
