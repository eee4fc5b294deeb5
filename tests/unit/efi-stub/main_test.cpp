// efi_main's order of steps and its failures, the kernel relocation (where
// the entry code can run the image as it is, always below 4 GiB), and the
// descriptor table it leaves loaded.
#include <cstring>
#include <functional>

#include "support.h"

namespace {

// As 4 KiB pages this is 1024, the count seen in the AllocatePages strings below.
constexpr uint64_t INIT_SIZE = 4 * MiB;
constexpr uint32_t ALIGNMENT = 2 * MiB;
// The bytes actually copied, far fewer than INIT_SIZE, so the size of a claim and the length of a
// copy cannot be confused.
constexpr uint64_t COPY_LENGTH = 64 * KiB;

// The fixture holds a boot_params with the three header fields relocation needs and an image of
// known bytes that plays the running kernel. Tests move the image by calling efi_relocate_kernel
// or efi_main, then compare the bytes at the new address with this vector.
class Main : public EfiTest {
protected:
    Main()
    {
        std::memset(&bp, 0, sizeof bp);
        bp.hdr.pref_address = 0x1000000;
        bp.hdr.init_size = INIT_SIZE;
        bp.hdr.kernel_alignment = ALIGNMENT;
        image = pattern(COPY_LENGTH, 30);
        // Loaded by firmware above 4 GiB (host memory always is): the entry
        // code stored the low half of the address.
        use_image((uint64_t)(uintptr_t)image.data());
        fw.map = small_pc_map();
    }
    // Keeps the three values that describe the running image in step: its full start address, its
    // copy length, and code32_start, which holds only the low 32 bits. It copies no bytes, so a
    // test that names a fixed address must put the image there itself.
    void use_image(uint64_t address)
    {
        host::image_start_value = address;
        host::image_copy_length_value = COPY_LENGTH;
        bp.hdr.code32_start = (uint32_t)address;
    }
    boot_params bp;
    // The vector's own storage is the loaded image and its address is recorded in the constructor,
    // so it must not be resized afterwards.
    std::vector<uint8_t> image;
    // Reads memory at the raw address, which must therefore be mapped for the image's whole
    // length. Pages granted by the fake can be read at the very address it reports.
    bool image_at(uint64_t address) const
    {
        return std::memcmp((const void*)(uintptr_t)address, image.data(), image.size()) == 0;
    }
};

// ---- efi_relocate_kernel --------------------------------------------------

TEST_F(Main, RelocationRefusesSizesThatCannotWork)
{
    fill();
    // The four refusals in order: no address to update, nothing to copy, nothing to allocate, and
    // a block smaller than the image it should hold.
    struct Case {
        bool null_address;
        uint64_t image_size, alloc_size;
    } cases[] = {{true, 4096, 8192}, {false, 0, 8192}, {false, 4096, 0}, {false, 8192, 4096}};
    for (const Case& c : cases) {
        uint64_t address = 0x1234000;
        EXPECT_EQ(efi_relocate_kernel(st(), c.null_address ? nullptr : &address, c.image_size, c.alloc_size,
                                      0x1000000, ALIGNMENT),
                  EFI_INVALID_PARAMETER);
        // The caller's address must be left alone on failure, since it still names the only copy
        // of the image.
        EXPECT_EQ(address, 0x1234000u);
    }
    EXPECT_TRUE(fw.calls.empty()) << "nothing allocated, nothing printed";
}

// The claim starts at the preferred address and ends where the entry code's work area ends. For
// 0x1100000 the target is aligned up to 0x1200000 and ends at 0x1600000: 0x500000 bytes or 1280
// pages. For 0x400000 the target is 16 MiB and ends at 0x1400000: 0x1000000 bytes or 4096 pages.
// For 0xffe00000 adding 4 MiB passes 4 GiB, so the search starts at once.
TEST_F(Main, RelocationClaimsWhatTheEntryCodeUsesAtThePreferredAddress)
{
    struct Case {
        const char* what;
        uint64_t preferred;
        std::vector<Region> map;
        std::string claim; // the first AllocatePages
        uint64_t result;
    } cases[] = {
        {"an aligned address above the floor", 0x1000000, {conventional(16 * MiB, 64 * MiB)},
         "AllocatePages 0x1000000 1024", 0x1000000},
        {"an unaligned one: up to its target's end", 0x1100000, {conventional(16 * MiB, 64 * MiB)},
         "AllocatePages 0x1100000 1280", 0x1100000},
        {"one below the floor: up to 16 MiB + init_size", 0x400000, {conventional(4 * MiB, 64 * MiB)},
         "AllocatePages 0x400000 4096", 0x400000},
        {"a preferred block that would end above 4 GiB is not tried", 0xffe00000,
         {conventional(0xffe00000, 2 * MiB), conventional(32 * MiB, 64 * MiB)}, "AllocatePages 0x2000000 1024",
         0x2000000},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        // From here on st() leads to this case's firmware, whose call log starts empty.
        fill(f);
        f.map = c.map;
        // Goes in as the address to copy from and comes back as the address of the new copy.
        uint64_t address = (uint64_t)(uintptr_t)image.data();
        ASSERT_EQ(efi_relocate_kernel(st(), &address, COPY_LENGTH, INIT_SIZE, c.preferred, ALIGNMENT), EFI_SUCCESS)
            << c.what;
        auto claims = f.matching("AllocatePages");
        ASSERT_FALSE(claims.empty()) << c.what;
        // The first claim alone is compared, since it shows which address and how many pages were
        // tried first.
        EXPECT_EQ(claims[0], c.claim) << c.what;
        EXPECT_EQ(address, c.result) << c.what;
        EXPECT_TRUE(image_at(address)) << c.what;
        EXPECT_EQ(f.console_text(), "") << c.what;
    }
}

TEST_F(Main, ThePreferredAddressTakenTheImageGoesWhereTheEntryCodeCanRunIt)
{
    fill();
    // Free memory below 16 MiB comes first in the map: the entry code would
    // run at 16 MiB instead, in memory nobody claimed.
    fw.map = {conventional(0x100000, 7 * MiB), region(16 * MiB, 4 * MiB, EfiBootServicesData),
              conventional(20 * MiB + 0x1000, 64 * MiB)};
    uint64_t address = (uint64_t)(uintptr_t)image.data();
    ASSERT_EQ(efi_relocate_kernel(st(), &address, COPY_LENGTH, INIT_SIZE, 0x1000000, ALIGNMENT), EFI_SUCCESS);
    EXPECT_EQ(address, 22 * MiB) << "at or above 16 MiB, aligned";
    EXPECT_TRUE(image_at(address));
    const auto* block = fw.block_at(address);
    ASSERT_NE(block, nullptr);
    // The address is already aligned and above the floor, so the block needs no extra pages:
    // exactly 1024.
    EXPECT_EQ(block->pages, INIT_SIZE / 4096);
    EXPECT_EQ(fw.block_at((uint64_t)(uintptr_t)image.data()), nullptr) << "the old copy is not freed";
}

TEST_F(Main, AGrantedBlockOverlappingTheRunningImageGetsAWholeCopy)
{
    // A loader put the image into memory it left free: the block at the
    // preferred address (16 MiB) overlaps it from below or from above.
    struct Case {
        const char* what;
        // Both cases overlap by 48 of the 64 KiB. With the block below the image the copy has to
        // run from the start upwards, with the block inside it from the end downwards; the wrong
        // direction would overwrite bytes not yet copied.
        uint64_t image;
    } cases[] = {
        {"the block starts below the image", 16 * MiB + 16 * KiB},
        {"the block starts inside the image", 16 * MiB - 16 * KiB},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = {conventional(15 * MiB, 64 * MiB)};
        f.fill_new_pages = false; // the granted pages keep the image's bytes
        // The memory must exist before the image is written into it. 15 to 21 MiB covers both
        // image positions and the whole block from 16 to 20 MiB.
        ASSERT_TRUE(f.host_memory_at(15 * MiB, 6 * MiB)) << c.what;
        std::memcpy((void*)(uintptr_t)c.image, image.data(), image.size());
        uint64_t address = c.image;
        ASSERT_EQ(efi_relocate_kernel(st(), &address, COPY_LENGTH, INIT_SIZE, 16 * MiB, ALIGNMENT), EFI_SUCCESS)
            << c.what;
        ASSERT_EQ(address, 16 * MiB) << c.what;
        // Compared with the vector, because the copy may have overwritten the source at c.image.
        EXPECT_TRUE(image_at(address)) << c.what;
    }
}

TEST_F(Main, RelocationFailsWhenNoBlockBelow4GiBFits)
{
    fill();
    // Each range fails for its own reason: the first ends at the 16 MiB floor, the second has only
    // 2 MiB left below 4 GiB where 4 are needed, and the third lies wholly above.
    fw.map = {conventional(0x100000, 15 * MiB), conventional(0xffe00000, 16 * MiB),
              conventional(0x100000000, 1 * GiB)};
    // Nothing is mapped here for this address. It is never read, because the allocation fails
    // before any copying.
    uint64_t address = 0x5000;
    EXPECT_EQ(efi_relocate_kernel(st(), &address, COPY_LENGTH, INIT_SIZE, 0x1000000, ALIGNMENT), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x5000u);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_TRUE(fw.page_blocks.empty());
}

// ---- efi_main -------------------------------------------------------------

TEST_F(Main, TheStepsComeInOrderAndTheDescriptorTableIsLoadedLast)
{
    fill();
    // A display and a PCI device with a ROM are added so that both early steps leave calls in the
    // log to be ordered.
    fw.add_gop(800, 600, PixelBlueGreenRedReserved8BitPerColor, 800, 0x80000000, true);
    fw.add_pci(0x1af4, 0x1000, pattern(4096, 31));
    ASSERT_EQ(efi_main(&ctx, &bp), &bp) << console();

    long graphics = fw.index_of("LocateHandle GOP");
    long roms = fw.index_of("LocateHandle PciIo");
    long gdt_pointer = fw.index_of("AllocatePool 10");
    // Finds the first page claim of the run, the table's. The image's claim is looked up by its
    // address, which keeps the two apart.
    long gdt = fw.index_of("AllocatePages");
    long image_move = fw.index_of("AllocatePages 0x1000000");
    long exit = fw.index_of("ExitBootServices");
    EXPECT_EQ(graphics, 0);
    EXPECT_LT(graphics, roms);
    EXPECT_LT(roms, gdt_pointer);
    EXPECT_LT(gdt_pointer, gdt);
    EXPECT_LT(gdt, image_move);
    EXPECT_LT(image_move, exit);
    // Boot services are gone after a successful exit, so any later firmware call would be invalid.
    EXPECT_EQ(exit, (long)fw.calls.size() - 1) << "nothing after ExitBootServices";
    EXPECT_EQ(console(), "");

    // Interrupts go off before the new table is loaded, so no handler can run while the selectors
    // change their meaning.
    EXPECT_EQ(host::cpu_tables.events, (std::vector<std::string>{"cli", "lgdt"}));
    // The limit is the offset of the table's last byte, so 0x800 bytes give 0x7ff.
    EXPECT_EQ(host::cpu_tables.gdtr.limit, 0x7ff);
    uint64_t table = host::cpu_tables.gdtr.base;
    const auto* block = fw.block_at(table);
    ASSERT_NE(block, nullptr) << "the table is a page block of its own";
    EXPECT_EQ(table, 0x1000u) << "placed low";
    // The table has room for 256 entries of 8 bytes. Three are set, at offsets 0x10, 0x18 and
    // 0x20, and the rest must be zero.
    std::vector<uint8_t> want(0x800, 0);
    const uint8_t code[8] = {0xff, 0xff, 0x00, 0x00, 0x00, 0x9a, 0xcf, 0x00};
    const uint8_t data[8] = {0xff, 0xff, 0x00, 0x00, 0x00, 0x92, 0xcf, 0x00};
    const uint8_t tss[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x89, 0x80, 0x00};
    std::memcpy(&want[0x10], code, 8);
    std::memcpy(&want[0x18], data, 8);
    std::memcpy(&want[0x20], tss, 8);
    EXPECT_EQ(std::vector<uint8_t>((const uint8_t*)(uintptr_t)table, (const uint8_t*)(uintptr_t)table + 0x800), want);

    EXPECT_EQ(bp.screen_info.lfb_width, 800);
    EXPECT_NE(bp.hdr.setup_data, 0u) << "the option ROM's record";
    EXPECT_EQ(bp.efi_info.efi_loader_signature, EFI64_LOADER_SIGNATURE);
    EXPECT_GT(bp.e820_entries, 0);
}

TEST_F(Main, AnImageLoadedAbove4GiBMovesAndCode32StartGetsTheWholeAddress)
{
    fill();
    uint64_t loaded = (uint64_t)(uintptr_t)image.data();
    // The cases below mean something only for an image above 4 GiB, where code32_start cannot hold
    // the whole address.
    ASSERT_GE(loaded, 4 * GiB);
    // In the second case the preferred address is itself above 4 GiB and cannot be used, so the
    // image lands at 16 MiB. In the third the preferred address equals code32_start; a comparison
    // of low halves would take the image to be in place already. Where it lands then depends on
    // the host's address, so only its content and its claim are checked.
    struct Case {
        const char* what;
        uint64_t pref;
        uint32_t code32_start; // 0: anywhere it can run
    } cases[] = {
        {"the preferred address is free", 0x1000000, 0x1000000},
        {"it prefers the very place it was loaded", loaded, 0x1000000},
        {"the low half of its address is the preferred address", (uint32_t)loaded, 0},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = small_pc_map();
        // efi_main rewrites code32_start and pref_address, so each case needs a header built anew.
        std::memset(&bp, 0, sizeof bp);
        bp.hdr.pref_address = c.pref;
        bp.hdr.init_size = INIT_SIZE;
        bp.hdr.kernel_alignment = ALIGNMENT;
        bp.hdr.code32_start = (uint32_t)loaded;
        ASSERT_EQ(efi_main(&ctx, &bp), &bp) << c.what << ": " << f.console_text();
        if (c.code32_start) {
            EXPECT_EQ(bp.hdr.code32_start, c.code32_start) << c.what;
        }
        // After a move efi_main leaves the old location in pref_address.
        ASSERT_EQ(bp.hdr.pref_address, loaded) << c.what << ": the old address in full, not its low half";
        EXPECT_TRUE(image_at(bp.hdr.code32_start)) << c.what;
        EXPECT_NE(f.block_at(bp.hdr.code32_start), nullptr) << c.what << ": where it went was claimed";
    }
}

TEST_F(Main, AnImageWhereItPrefersToRunStaysThere)
{
    fill();
    // The image at 16 MiB, in memory the firmware counts as taken.
    fw.map = {conventional(0x1000, 0x9f000), region(16 * MiB, 16 * MiB, EfiLoaderCode),
              conventional(32 * MiB, 64 * MiB)};
    ASSERT_TRUE(fw.host_memory_at(16 * MiB, COPY_LENGTH));
    std::memcpy((void*)(uintptr_t)(16 * MiB), image.data(), image.size());
    // Points the recorded image start at the copy just made, in place of the vector's address from
    // the constructor.
    use_image(16 * MiB);
    bp.hdr.pref_address = 16 * MiB;
    ASSERT_EQ(efi_main(&ctx, &bp), &bp) << console();
    EXPECT_EQ(bp.hdr.code32_start, 16 * MiB);
    EXPECT_EQ(bp.hdr.pref_address, 16 * MiB);
    EXPECT_EQ(fw.count("AllocatePages"), 1u) << "only the descriptor table";
}

TEST_F(Main, OnThePeRoadTheImageStaysOnlyWithItsWholeWorkArea)
{
    // The firmware's block holds the file from ImageBase, 16 KiB (the setup
    // part) before the image, and is init_size long: it ends 16 KiB short of
    // the work area [16 MiB, 16 MiB + init_size).
    const uint64_t image_base = 16 * MiB - 16 * KiB, block_end = image_base + INIT_SIZE;
    struct Case {
        const char* what;
        uint32_t after_block; // what the firmware holds behind its block
        bool stays;
    } cases[] = {
        {"the rest is free: claimed, the image stays", EfiConventionalMemory, true},
        {"the rest is taken: the image moves", EfiBootServicesData, false},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        // The four ranges after each other differ between the cases only in the type of the 16 KiB
        // behind the block.
        f.map = {conventional(0x1000, 0x9f000), region(image_base, INIT_SIZE, EfiLoaderCode),
                 region(block_end, 16 * KiB, c.after_block), conventional(block_end + 16 * KiB, 64 * MiB)};
        fill(f);
        ASSERT_TRUE(f.host_memory_at(16 * MiB, COPY_LENGTH)) << c.what;
        std::memcpy((void*)(uintptr_t)(16 * MiB), image.data(), image.size());
        use_image(16 * MiB);
        bp.hdr.pref_address = 16 * MiB;
        // Tells efi_main where the memory it already owns ends, so that it claims the work area
        // from there on and not from the image's start.
        efi_loaded_image_end = block_end;
        ASSERT_EQ(efi_main(&ctx, &bp), &bp) << c.what << ": " << f.console_text();
        auto claims = f.matching("AllocatePages");
        // Guards the index below: claims[0] is the descriptor table and claims[1] the rest of the
        // work area.
        ASSERT_GE(claims.size(), 2u) << c.what;
        EXPECT_EQ(claims[1], "AllocatePages " + host::efi::hex(block_end) + " 4")
            << c.what << ": after the table, the work area's rest";
        // Pages can be claimed only while boot services still run.
        EXPECT_LT(f.index_of("AllocatePages " + host::efi::hex(block_end)), f.index_of("ExitBootServices")) << c.what;
        // A refused claim for the rest is no error. The image moves instead, and nothing is
        // printed.
        EXPECT_EQ(f.console_text(), "") << c.what;
        if (c.stays) {
            EXPECT_EQ(bp.hdr.code32_start, 16 * MiB) << c.what;
            EXPECT_NE(f.block_at(block_end), nullptr) << c.what;
            EXPECT_EQ(claims.size(), 2u) << c.what << ": no block for a move";
        } else {
            EXPECT_NE(bp.hdr.code32_start, 16 * MiB) << c.what;
            // The old address is written here as after any move; in this case it equals the
            // preferred one.
            EXPECT_EQ(bp.hdr.pref_address, 16 * MiB) << c.what;
            EXPECT_TRUE(image_at(bp.hdr.code32_start)) << c.what;
            EXPECT_NE(f.block_at(bp.hdr.code32_start), nullptr) << c.what;
        }
    }
}

TEST_F(Main, RecordsJoinTheLoadersChainInOrder)
{
    fill();
    setup_data loader_record{};
    loader_record.type = 0x7001;
    // The loader's record is already the head of the chain. New records must go behind it, for
    // replacing the head would lose it.
    bp.hdr.setup_data = (uint64_t)(uintptr_t)&loader_record;
    fw.add_pci(0x1af4, 0x1000, pattern(512, 32));
    // Ranges of 1 MiB at steps of 2 MiB leave gaps, so neighbours cannot be merged and the count
    // stays above 128.
    for (int i = 0; i < 140; i++) // a fragmented map: more than 128 entries
        fw.map.push_back(region(2 * GiB + (uint64_t)i * 2 * MiB, MiB, EfiACPIMemoryNVS));
    ASSERT_EQ(efi_main(&ctx, &bp), &bp) << console();
    std::vector<uint32_t> types;
    // Follows the next fields until 0, the end of the chain.
    for (uint64_t a = bp.hdr.setup_data; a; a = ((const setup_data*)(uintptr_t)a)->next)
        types.push_back(((const setup_data*)(uintptr_t)a)->type);
    // The ROM step runs before the memory map is taken for the exit, so its record comes first.
    // The last record holds the map entries for which the 128 in boot_params have no room.
    EXPECT_EQ(types, (std::vector<uint32_t>{0x7001, SETUP_DATA_PCI_ROM, SETUP_DATA_E820}));
    EXPECT_EQ(bp.e820_entries, 128);
}

TEST_F(Main, AProblemOfTheGraphicsOrRomStepDoesNotStopTheBoot)
{
    fill();
    fw.add_pci(0x1af4, 0x1000, pattern(512, 33));
    // No GOP was added, so the graphics step allocates nothing and the first pool request belongs
    // to the ROM step.
    fw.fail_nth("AllocatePool", 1, EFI_OUT_OF_RESOURCES); // the PCI handle buffer
    EXPECT_EQ(efi_main(&ctx, &bp), &bp);
    EXPECT_EQ(console(), "Failed to alloc mem for pci_handle\r\n");
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST_F(Main, FailuresPrintTheirMessagesAndReturnNull)
{
    struct Case {
        const char* what;
        std::function<void(FakeFirmware&, boot_params&)> script;
        // The messages come from the inside out: the function that failed first, its callers after
        // it, efi_main last.
        std::string messages;
    } cases[] = {
        {"a wrong system-table signature", [](FakeFirmware& f, boot_params&) { f.system_table.hdr.signature = 1; },
         ""},
        {"no pool for the descriptor-table pointer",
         [](FakeFirmware& f, boot_params&) { f.fail_nth("AllocatePool 10", 1, EFI_OUT_OF_RESOURCES); },
         "Failed to alloc mem for gdt structure\r\nefi_main() failed!\r\n"},
        {"no pages for the table",
         [](FakeFirmware& f, boot_params&) { f.fail_nth("AllocatePages", 0, EFI_OUT_OF_RESOURCES); },
         "Failed to alloc mem for gdt\r\nefi_main() failed!\r\n"},
        {"no place for the image",
         [](FakeFirmware& f, boot_params&) { f.map = {conventional(0x1000, 0x9f000), conventional(0x100000, 15 * MiB)}; },
         "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n"
         "efi_relocate_kernel() failed!\r\nefi_main() failed!\r\n"},
        {"an init_size of 0", [](FakeFirmware&, boot_params& p) { p.hdr.init_size = 0; },
         "efi_relocate_kernel() failed!\r\nefi_main() failed!\r\n"},
        {"ExitBootServices refused twice", [](FakeFirmware& f, boot_params&) { f.map_changes_before_exit = 2; },
         "exit_boot() failed!\r\nefi_main() failed!\r\n"},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        f.map = small_pc_map();
        std::memset(&bp, 0, sizeof bp);
        bp.hdr.pref_address = 0x1000000;
        bp.hdr.init_size = INIT_SIZE;
        bp.hdr.kernel_alignment = ALIGNMENT;
        // Runs after the defaults, so that it can override them, and before the copy is taken, so
        // that its own changes to the header do not count as efi_main's.
        c.script(f, bp);
        boot_params before = bp;
        // The recorded CPU events are global to the tests. Left over from a run before, they would
        // look like interrupts switched off here.
        host::cpu_tables.reset();
        efi_call_context k{};
        k.image_handle = f.image_handle;
        k.system_table = &f.system_table;
        k.call_thunk = host_efi_call_thunk;
        EXPECT_EQ(efi_main(&k, &bp), nullptr) << c.what;
        EXPECT_EQ(f.console_text(), c.messages) << c.what;
        // On failure control goes back to the caller with the firmware still in charge, so neither
        // cli nor lgdt may have run.
        EXPECT_TRUE(host::cpu_tables.events.empty()) << c.what << ": interrupts stay on";
        // Only the case with the wrong signature has no messages. The table is not used at all
        // then, not even to print, and boot_params must stay byte for byte as it was.
        if (c.messages.empty()) {
            EXPECT_TRUE(f.calls.empty()) << c.what;
            EXPECT_EQ(std::memcmp(&before, &bp, sizeof bp), 0) << c.what << ": the page untouched";
        }
        // The case is picked by a word in its label, so the label has to keep that word. Its
        // failure comes last of all the steps, when both the table and the moved image have been
        // allocated.
        if (std::string(c.what).find("twice") != std::string::npos) {
            EXPECT_EQ(f.page_blocks.size(), 2u) << "the table and the moved image stay allocated";
        }
    }
}

} // namespace
