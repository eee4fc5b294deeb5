// The PE entry's page: the UTF-16 load options as a UTF-8 command line, the
// header from the loaded image, the "initrd=" files and their retry above
// 4 GiB, and what each failure frees.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support.h"

namespace {

class BootParams : public EfiTest {
protected:
    BootParams()
    {
        fw.map = small_pc_map();
        // Tests that need another command line, map or file set it afterwards, before they call
        // the builder.
        put_header(fw);
    }
    // The image file's first sectors as the builder lays them out: the
    // 0xff sentinel bytes, the header, then setup code.
    static void put_header(FakeFirmware& f)
    {
        // Fields not set below stay zero in the file. A non-zero root_flags, vid_mode or
        // type_of_loader in the finished page therefore comes from the builder.
        setup_header h{};
        h.setup_sects = 31;
        h.syssize = 0x3c8a1;
        h.boot_flag = BOOT_FLAG_MAGIC;
        h.jump[0] = 0xeb;
        // By the boot protocol the header ends at 0x202 plus this byte, here 0x268.
        h.jump[1] = 0x66;
        h.header = SETUP_HEADER_MAGIC;
        h.version = BOOT_PROTOCOL_VERSION;
        h.kernel_version = 0x3120;
        h.loadflags = LOADED_HIGH;
        h.setup_move_size = 0x8000;
        h.code32_start = 0x100000;
        h.heap_end_ptr = 0x5120;
        // The ceiling for ramdisk files on the first attempt; InitrdFilesGoToTheRamdiskFields
        // checks the placement against it.
        h.initrd_addr_max = 0x7fffffff;
        h.kernel_alignment = 0x200000;
        h.relocatable_kernel = 1;
        h.min_alignment = 21;
        // The flag for loading above 4 GiB is what permits the second attempt at reading the
        // files. A row of the failure test clears it.
        h.xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_EFI_HANDOVER_64;
        h.cmdline_size = 0x7ff;
        h.payload_offset = 0x3b4;
        h.payload_length = 0x3bec52;
        h.pref_address = 0x1000000;
        h.init_size = 0xe28000;
        h.handover_offset = 0x190;
        // Non-zero filler up to 0x400, so that a copy which stops at the header's end or runs too
        // short shows up in the page comparison.
        std::vector<uint8_t> code = pattern(0x400 - SETUP_HEADER_END, 11);
        std::copy(code.begin(), code.end(), f.image_file.begin() + SETUP_HEADER_END);
        std::memcpy(&f.image_file[SETUP_HEADER_OFFSET], &h, sizeof h);
        // These bytes lie just before the header. The finished page must have a zero sentinel, so
        // finding 0xff there would mean the builder had copied too much.
        f.image_file[0x1ef] = f.image_file[0x1f0] = 0xff;
    }
    void set_xloadflags(uint16_t v) { std::memcpy(&fw.image_file[0x236], &v, 2); }
    static std::string cmdline_of(const boot_params* bp)
    {
        return (const char*)(uintptr_t)boot_cmdline_address(bp);
    }
};

// ---- the command line -----------------------------------------------------

TEST_F(BootParams, LoadOptionsBecomeUtf8)
{
    struct Case {
        const char* what;
        std::u16string units;
        std::optional<uint32_t> size; // LoadOptionsSize; default: the units and a zero unit
        std::vector<uint8_t> bytes;  // with the zero byte
        int32_t count;
    } cases[] = {
        {"two-, three- and four-byte forms and a lone surrogate",
         {0x0041, 0x00e9, 0xd83d, 0xde00, 0xd800, 0x0041},
         std::nullopt,
         {0x41, 0xc3, 0xa9, 0xf0, 0x9f, 0x98, 0x80, 0xef, 0xbf, 0xbd, 0x41, 0x00},
         14},
        {"a line feed ends the options", u"ab\ncd", std::nullopt, {'a', 'b', 0}, 3},
        {"LoadOptionsSize 5: two whole units", u"abcdef", 5u, {'a', 'b', 0}, 3},
        {"a high surrogate as the last counted unit", {0x0061, 0xd800}, 4u, {0x61, 0xef, 0xbf, 0xbd, 0}, 5},
        {"a low surrogate without its partner", {0xdc00, 0x0061}, std::nullopt, {0xef, 0xbf, 0xbd, 0x61, 0}, 5},
        {"the edges of each length",
         {0x007f, 0x0080, 0x07ff, 0x0800, 0xffff},
         std::nullopt,
         {0x7f, 0xc2, 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80, 0xef, 0xbf, 0xbf, 0},
         12},
        {"empty options", u"", std::nullopt, {0}, 1},
        {"no options at all", u"abc", 0u, {0}, 1},
        {"a line feed first", u"\nabc", std::nullopt, {0}, 1},
    };
    for (const Case& c : cases) {
        // A new firmware for each row, so the block found below can only be this row's.
        FakeFirmware f;
        fill(f);
        f.map = small_pc_map();
        f.set_load_options(c.units, c.size);
        int32_t count = -1;
        char* line = efi_cmdline_to_utf8(st(), &f.loaded_image, &count);
        ASSERT_NE(line, nullptr) << c.what;
        // The compared range includes the terminating zero, so a line that runs on fails too.
        EXPECT_EQ(std::vector<uint8_t>(line, line + c.bytes.size()), c.bytes) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        const auto* block = f.block_at((uint64_t)(uintptr_t)line);
        ASSERT_NE(block, nullptr) << c.what << ": the line has pages of its own";
        EXPECT_EQ(block->pages, 1u) << c.what;
    }
}

TEST_F(BootParams, NullLoadOptionsGiveAnEmptyLine)
{
    fill();
    fw.loaded_image.load_options = nullptr;
    // The size claims 20 units, yet the null pointer has to win: reading them would fault.
    fw.loaded_image.load_options_size = 40;
    int32_t count = 0;
    char* line = efi_cmdline_to_utf8(st(), &fw.loaded_image, &count);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line[0], 0);
    EXPECT_EQ(count, 1);
}

// Load options of 716 million units of U+0800 (three bytes each): more than
// a signed 32-bit byte count can hold. The units are one 2 MiB piece of
// memory mapped again and again, then a zero page.
TEST_F(BootParams, AnEstimateBeyondThe32BitCountPlacesNothing)
{
    // 683 pieces hold 716177408 units, which need 2148532224 bytes as UTF-8, just over the limit
    // of 2147483647. With 682 pieces the estimate would still fit.
    constexpr uint64_t piece = 2 * MiB, pieces = 683;
    int fd = memfd_create("options", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, piece), 0);
    uint16_t* units = (uint16_t*)mmap(nullptr, piece, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(units, MAP_FAILED);
    for (uint64_t i = 0; i < piece / 2; i++)
        units[i] = 0x0800;
    munmap(units, piece);
    uint64_t total = (pieces + 1) * piece;
    // Reserves the whole range first, without access. The MAP_FIXED mappings below replace
    // whatever is at their address, so they must land only in memory this test owns.
    uint8_t* base = (uint8_t*)mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    for (uint64_t i = 0; i < pieces; i++)
        ASSERT_NE(mmap(base + i * piece, piece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
    // The zero units here end the options. The size given below reaches far beyond the mapping, so
    // without them the count would run off its end.
    ASSERT_NE(mmap(base + pieces * piece, piece, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
              MAP_FAILED);
    // The mappings keep the memory alive after the descriptor is closed.
    close(fd);

    fill();
    fw.loaded_image.load_options = base;
    // The largest size the field can hold, 2147483647 whole units, so the zero unit and not the
    // size ends the count.
    fw.loaded_image.load_options_size = 0xffffffff;
    int32_t count = 0;
    EXPECT_EQ(efi_cmdline_to_utf8(st(), &fw.loaded_image, &count), nullptr);
    EXPECT_TRUE(fw.calls.empty()) << "no placement is even tried";
    munmap(base, total);
}

// ---- the page -------------------------------------------------------------

TEST_F(BootParams, ThePageHoldsTheImagesHeaderAndTheLoaderFields)
{
    fw.set_load_options(u"console=ttyS0 quiet");
    boot_params* bp = efi_build_boot_params(&ctx);
    ASSERT_NE(bp, nullptr) << console();
    EXPECT_EQ((uint64_t)(uintptr_t)bp, 0x1000u) << "the lowest conventional pages";
    ASSERT_NE(fw.block_at(0x1000), nullptr);
    EXPECT_EQ(fw.block_at(0x1000)->pages, 4u) << "16 KiB";
    const uint8_t* page = (const uint8_t*)bp;

    // Starting from zeros makes the comparison strict: a byte that is neither copied nor set below
    // must be zero in the block.
    std::vector<uint8_t> expected(EFI_BOOT_PARAMS_BLOCK, 0);
    // The copy starts at 0x200, inside the header. The fields before that, such as setup_sects
    // with its 31, stay behind in the file.
    std::copy(fw.image_file.begin() + 0x200, fw.image_file.begin() + 0x400, expected.begin() + 0x200);
    boot_params* want = (boot_params*)expected.data();
    // root_flags, vid_mode and boot_flag lie below 0x200, so the builder has to write them itself;
    // type_of_loader lies in the copied part and is overwritten.
    want->hdr.root_flags = 1;
    want->hdr.vid_mode = 0xffff;
    want->hdr.boot_flag = 0xaa55;
    want->hdr.type_of_loader = 0x21;
    // The line's address is not fixed by the test, so both halves are taken from the page; the
    // text they lead to is checked further down.
    want->hdr.cmd_line_ptr = bp->hdr.cmd_line_ptr;
    want->ext_cmd_line_ptr = bp->ext_cmd_line_ptr;
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(page[i], expected[i]) << "block byte " << host::efi::hex(i);
    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->hdr.setup_sects, 0);
    EXPECT_EQ(bp->hdr.header, SETUP_HEADER_MAGIC);
    EXPECT_EQ(bp->hdr.pref_address, 0x1000000u);
    EXPECT_EQ(cmdline_of(bp), "console=ttyS0 quiet");
    EXPECT_EQ(boot_ramdisk_address(bp), 0u);
    EXPECT_EQ(boot_ramdisk_size(bp), 0u);
    EXPECT_EQ(fw.count("OpenVolume"), 0u) << "no initrd=, no file opened";
    EXPECT_EQ(console(), "");
    EXPECT_EQ(efi_loaded_image_end, (uint64_t)(uintptr_t)fw.image_file.data() + fw.image_file.size())
        << "where the firmware's block ends, for efi_main";
}

TEST_F(BootParams, InitrdFilesGoToTheRamdiskFields)
{
    // Neither size is a multiple of a page. The second file must start right at byte 70000,
    // without padding, and the size field must give the plain sum, 71234.
    std::vector<uint8_t> a = pattern(70000, 12), b = pattern(1234, 13);
    fw.files["a.img"].bytes = a;
    fw.files["b.img"].bytes = b;
    fw.set_load_options(u"initrd=a.img initrd=b.img");
    boot_params* bp = efi_build_boot_params(&ctx);
    ASSERT_NE(bp, nullptr) << console();
    uint64_t at = boot_ramdisk_address(bp);
    EXPECT_EQ(boot_ramdisk_size(bp), a.size() + b.size());
    EXPECT_LE(at + a.size() + b.size(), 0x7fffffffu) << "below initrd_addr_max";
    EXPECT_EQ(std::memcmp((const void*)(uintptr_t)at, a.data(), a.size()), 0);
    EXPECT_EQ(std::memcmp((const void*)(uintptr_t)(at + a.size()), b.data(), b.size()), 0);
}

TEST_F(BootParams, FilesThatFitOnlyAbove4GiBAreLoadedThereWhenTheKernelAllowsIt)
{
    // The largest low region has 7 MiB, too little for the 12 MiB file, while the page and the
    // command line still fit below.
    fw.map = {conventional(0x1000, 0x9f000), conventional(0x100000, 7 * MiB)};
    uint64_t high = fw.add_host_region(32 * MiB);
    ASSERT_GE(high, 4 * GiB);
    std::vector<uint8_t> a = pattern(12 * MiB, 14);
    fw.files["a.img"].bytes = a;
    fw.set_load_options(u"initrd=a.img");
    boot_params* bp = efi_build_boot_params(&ctx);
    ASSERT_NE(bp, nullptr) << console();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to alloc highmem for files\r\n"
                         "Trying to load files to higher address\r\n");
    uint64_t at = boot_ramdisk_address(bp);
    EXPECT_GE(at, high);
    // The classic ramdisk field holds only the low 32 bits of the address; the upper half has to
    // be here.
    EXPECT_NE(bp->ext_ramdisk_image, 0u);
    EXPECT_EQ(boot_ramdisk_size(bp), a.size());
    EXPECT_EQ(std::memcmp((const void*)(uintptr_t)at, a.data(), a.size()), 0);
    EXPECT_EQ(fw.count("OpenVolume"), 2u) << "the second attempt starts from scratch";
    // Covers both attempts: the one that failed must close its files as well.
    EXPECT_EQ(fw.open_files(), 0);
}

TEST_F(BootParams, FailuresFreeWhatTheBuilderTook)
{
    struct Case {
        const char* what;
        // Runs after the defaults are in place, so it can override the map, the options or the
        // header.
        std::function<void(FakeFirmware&)> script;
        std::string message;
    } cases[] = {
        {"a wrong system-table signature", [](FakeFirmware& f) { f.system_table.hdr.signature = 0; }, ""},
        {"no loaded-image protocol", [](FakeFirmware& f) { f.fail_nth("HandleProtocol #1 LoadedImage", 1, EFI_UNSUPPORTED); },
         "Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        {"no room for the page", [](FakeFirmware& f) { f.map = {region(0x100000, 64 * MiB, EfiBootServicesData)}; },
         "Failed to alloc lowmem for boot params\r\n"},
        {"no room for the command line",
         [](FakeFirmware& f) {
             // The first AllocatePages call, for the page, succeeds. The next seven fail, so the
             // command line gets no memory even if the builder tries more than once, and the page
             // must then be given back.
             for (int n = 2; n <= 8; n++)
                 f.fail_nth("AllocatePages", n, EFI_NOT_FOUND);
         },
         ""},
        {"a missing file, also on the second attempt",
         [](FakeFirmware& f) { f.set_load_options(u"initrd=missing.img"); },
         "Failed to open file: missing.img\r\nTrying to load files to higher address\r\n"
         "Failed to open file: missing.img\r\n"},
        {"a missing file, no second attempt without xloadflags bit 1",
         [](FakeFirmware& f) {
             f.set_load_options(u"initrd=missing.img");
             // Leaves out the flag for loading above 4 GiB. The expected text then has the open
             // error once and no line about a higher address.
             uint16_t x = XLF_KERNEL_64;
             std::memcpy(&f.image_file[0x236], &x, 2);
         },
         "Failed to open file: missing.img\r\n"},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        f.map = small_pc_map();
        put_header(f);
        f.set_load_options(u"quiet");
        c.script(f);
        // The fixture's ctx is not used here; this context leads the builder to the row's own
        // firmware.
        efi_call_context k{};
        k.image_handle = f.image_handle;
        k.system_table = &f.system_table;
        k.call_thunk = host_efi_call_thunk;
        EXPECT_EQ(efi_build_boot_params(&k), nullptr) << c.what;
        // An exact match, so a failure expected to be silent must print nothing.
        EXPECT_EQ(f.console_text(), c.message) << c.what;
        EXPECT_TRUE(f.page_blocks.empty()) << c.what << ": page and command line freed";
        EXPECT_TRUE(f.pools.empty()) << c.what;
        // The signature has to be checked before anything is called through the table, so not even
        // a console call may be recorded.
        if (std::string(c.what).find("signature") != std::string::npos) {
            EXPECT_TRUE(f.calls.empty()) << c.what;
        }
    }
}

} // namespace
