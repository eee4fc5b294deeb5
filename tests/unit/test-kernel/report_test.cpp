// The test kernel's report is the contract tests/boot/bootcase.py parses:
// these cases pin its lines and its PASS/FAIL verdicts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tk_crc32.h"
#include "hw/io.h"
#include "tk_report.h"
#include "tk_serial.h"
#include "tk_phys.h"

namespace {

// COM1 with an always-empty transmitter: collects what the report sends.
struct FakeUart : host::PortModel {
    // Every byte sent since the last clear. lines() empties it before each run, so a test may run
    // the report several times.
    std::string out;
    // TK_COM1 + 5 is the UART's line status register, and 0x20 is its transmitter-empty bit.
    // Returning it at once lets a polling sender go on without waiting. Other ports read 0xff, as
    // an absent device does.
    uint8_t in8(uint16_t port) override { return port == TK_COM1 + 5 ? 0x20 : 0xff; }
    void out8(uint16_t port, uint8_t value) override
    {
        // Writes to the other UART registers are dropped, so port set-up leaves no bytes in the
        // text.
        if (port == TK_COM1)
            out.push_back((char)value);
    }
};

// Physical memory: a few regions at chosen addresses.
std::map<uint64_t, std::vector<uint8_t>> memory;

void place(uint64_t addr, const void* data, size_t len)
{
    // The bytes are copied, so the caller's buffer may go out of scope. Placing at an address
    // already in use replaces that region, which OverlapTest relies on to swap in its looping
    // tables.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    memory[addr] = std::vector<uint8_t>(p, p + len);
}

// A UEFI memory descriptor: Type at 0, PhysicalStart at 8, NumberOfPages
// at 24, Attribute at 32.
void put_descriptor(uint8_t* d, uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute)
{
    // memcpy puts the fields at fixed offsets without needing alignment. Bytes 4 to 7 and 16 to 23
    // are not written and keep the caller's zeros; the caller must supply at least 40 bytes.
    std::memcpy(d, &type, 4);
    std::memcpy(d + 8, &start, 8);
    std::memcpy(d + 24, &pages, 8);
    std::memcpy(d + 32, &attribute, 8);
}

} // namespace

// Defined outside the unnamed namespace so that it has external linkage and the report's code can
// link to it as its view of physical memory.
const void* tk_phys(uint64_t addr, uint64_t len)
{
    // The whole range must fit inside one region; neighbours are not joined. With 4 KiB regions at
    // 0x100000 and 0x101000, a request for 0x2000 bytes at 0x100000 gets null.
    for (auto& [base, bytes] : memory)
        if (addr >= base && addr + len <= base + bytes.size())
            return bytes.data() + (addr - base);
    // Null stands for unmapped memory. The tests for "unmapped" verdicts simply place nothing at
    // the address they name.
    return nullptr;
}

namespace {

// Fixture that runs the report on a page and reads back its serial output. GoogleTest builds a new
// object for each test, so bp starts zeroed and run starts at its defaults; tests change both
// before calling lines().
struct Report : ::testing::Test {
    FakeUart uart;
    boot_params bp{};
    tk_run run;
    void SetUp() override
    {
        // The map is a global and outlives the fixture; without this, regions from an earlier test
        // would still be mapped.
        memory.clear();
        // The port model is registered by address, and uart is a member of this object. TearDown()
        // must therefore unregister it before the fixture is destroyed.
        host::set_port_model(&uart);
        run.load = 0x1000000;
        run.virt = 0xffffffff81000000;
        run.boot_params_addr = 0x90000;
    }
    void TearDown() override { host::set_port_model(nullptr); }

    // Runs the report once and returns its lines without their CR LF, leaving the return value in
    // `passed`. Pass a null page to play an unmapped boot_params.
    std::vector<std::string> lines(const boot_params* page)
    {
        uart.out.clear();
        passed = tk_report(page, run);
        std::vector<std::string> v;
        size_t pos = 0;
        // pos moves past each CR LF. For "a\r\nb\r\n" it goes 0, 3, 6 and ends at the size of the
        // text; an unterminated tail would leave it short and fail the check below.
        for (size_t nl; (nl = uart.out.find("\r\n", pos)) != std::string::npos; pos = nl + 2)
            v.push_back(uart.out.substr(pos, nl - pos));
        EXPECT_EQ(pos, uart.out.size()) << "every line ends in CR LF";
        return v;
    }
    // Returns the values of the lines with this key, in output order. A line with an empty value
    // gives one empty string, while an absent line gives no element; tests tell the two apart.
    std::vector<std::string> with_key(const std::vector<std::string>& all, const std::string& key)
    {
        std::vector<std::string> v;
        // rfind with position 0 is a prefix test. The "=" keeps "cmdline" from matching
        // "cmdline_ptr" and "e820" from matching "e820_entries". The value starts after "tk: " (4
        // characters), the key and "=" (1), hence size + 5.
        for (auto& l : all)
            if (l.rfind("tk: " + key + "=", 0) == 0)
                v.push_back(l.substr(key.size() + 5));
        return v;
    }
    // Verdict of the latest lines() call; it means nothing before the first one.
    bool passed = false;
};

TEST_F(Report, FullPageGivesEveryLineInOrder)
{
    // The tab and the backslash check the escaping: they must come out as \x09 and \x5c, so that a
    // value stays on one line and can be decoded without doubt.
    const char cmdline[] = "console=ttyS0 vga=ask\tback\\slash";
    place(0x20000, cmdline, sizeof cmdline);
    bp.hdr.cmd_line_ptr = 0x20000;
    const char initrd[] = "123456789";
    // Nine bytes, without the string's NUL. The CRC of "123456789" is the well-known check value
    // 0xcbf43926 expected below.
    place(0x7f00000, initrd, 9);
    bp.hdr.ramdisk_image = 0x7f00000;
    bp.hdr.ramdisk_size = 9;
    bp.hdr.type_of_loader = 0xb0;
    bp.hdr.loadflags = 0x81;
    bp.hdr.vid_mode = 0xfffd;
    bp.e820_entries = 2;
    bp.e820_map[0] = {0, 0x9fc00, 1};
    bp.e820_map[1] = {0x100000, 0x7ee0000, 1};
    bp.alt_mem_k = 0x1fb80;
    bp.screen_info.ext_mem_k = 0xfc00;
    bp.screen_info.orig_video_mode = 3;
    bp.screen_info.orig_video_cols = 80;
    bp.screen_info.orig_video_lines = 25;
    bp.screen_info.orig_video_isVGA = 1;
    bp.screen_info.orig_video_points = 16;
    bp.screen_info.orig_y = 4;
    // The map's address is split into a low word, 0xbe000000, and a high word, the final 1.
    // Together they give 0x1be000000, where the descriptors are placed below.
    bp.efi_info = {0x34364c45, 0xbf5ee018, 48, 1, 0xbe000000, 0x60, 0, 0x1};
    // Two descriptors at the firmware's stride of 48 bytes.
    uint8_t memmap[0x60] = {};
    put_descriptor(memmap, 7, 0x100000, 0x7f00, 0xf);
    put_descriptor(memmap + 48, 11, 0xffc00000, 0x400, 0x8000000000000001);
    place(0x1be000000, memmap, sizeof memmap);
    // Two records, the second above 4 GiB.
    uint8_t rec1[16 + 4] = {}, rec2[16 + 8] = {};
    // The first record links to the second, whose next of 0 ends the chain. Their payloads of 4
    // and 8 bytes are too short for a ROM header (48 bytes) or an e820 entry (20 bytes), so no
    // pci_rom or e820_ext lines are expected.
    setup_data h1{0x100000000, 3, 4}, h2{0, 1, 8};
    std::memcpy(rec1, &h1, 16);
    std::memcpy(rec2, &h2, 16);
    place(0x30000, rec1, sizeof rec1);
    place(0x100000000, rec2, sizeof rec2);
    bp.hdr.setup_data = 0x30000;

    // The complete output, so an extra, missing or reordered line fails too. No
    // tables_in_work_area line appears because the target is 0, and the overlap line counts 0 page
    // tables because no entry_cr3 was set.
    std::vector<std::string> want = {
        "tk: load=0x1000000",
        "tk: virt=0xffffffff81000000",
        "tk: boot_params=0x90000",
        "tk: loader=0xb0",
        "tk: loadflags=0x81",
        "tk: vid_mode=0xfffd",
        "tk: cmdline_ptr=0x20000",
        "tk: cmdline=console=ttyS0 vga=ask\\x09back\\x5cslash",
        "tk: e820_entries=0x2",
        "tk: e820=0x0,0x9fc00,0x1",
        "tk: e820=0x100000,0x7ee0000,0x1",
        "tk: alt_mem_k=0x1fb80",
        "tk: ext_mem_k=0xfc00",
        "tk: screen=0x3,0x50,0x19,0x1,0x10,0x0,0x4,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0",
        "tk: efi=0x34364c45,0xbf5ee018,0x1be000000,0x60,0x30,0x1",
        "tk: efi_md=0x7,0x100000,0x7f00,0xf",
        "tk: efi_md=0xb,0xffc00000,0x400,0x8000000000000001",
        "tk: initrd=0x7f00000,0x9,0xcbf43926",
        "tk: setup_data=0x3,0x4",
        "tk: setup_data=0x1,0x8",
        "tk: sentinel=0x0",
        "tk: overlap=none,0x0",
        "tk: target=0x0",
        "tk: reloc_fields=0x0",
        "tk: reloc=ok",
        "tk: PASS",
    };
    EXPECT_EQ(lines(&bp), want);
    EXPECT_TRUE(passed);
}

TEST_F(Report, FrameBufferFieldsFollowTheTextFields)
{
    screen_info& s = bp.screen_info;
    s.orig_video_isVGA = 0x70;
    s.lfb_base = 0x80000000;
    s.lfb_size = 0x300000;
    s.lfb_width = 1024;
    s.lfb_height = 768;
    s.lfb_depth = 32;
    s.lfb_linelength = 4096;
    // Each colour is reported as size, then position: red comes out as 0x8,0x10 and blue as
    // 0x8,0x0. The differing positions would reveal swapped channels.
    s.red_size = 8; s.red_pos = 16; s.green_size = 8; s.green_pos = 8;
    s.blue_size = 8; s.blue_pos = 0; s.rsvd_size = 8; s.rsvd_pos = 24;
    s.pages = 1;
    s.capabilities = 1;
    EXPECT_EQ(with_key(lines(&bp), "screen"),
              std::vector<std::string>{"0x0,0x0,0x0,0x70,0x0,0x0,0x0,0x80000000,0x300000,0x400,0x300,0x20,"
                                       "0x1000,0x8,0x10,0x8,0x8,0x8,0x0,0x8,0x18,0x1,0x1"});
}

TEST_F(Report, NoCommandLineNoInitrdNoRecords)
{
    auto all = lines(&bp);
    EXPECT_EQ(with_key(all, "cmdline_ptr"), std::vector<std::string>{"0x0"});
    // The line must still be printed, with an empty value; setup_data below must have no line at
    // all.
    EXPECT_EQ(with_key(all, "cmdline"), std::vector<std::string>{""});
    EXPECT_EQ(with_key(all, "initrd"), std::vector<std::string>{"0x0,0x0,0x0"});
    EXPECT_TRUE(with_key(all, "setup_data").empty());
    EXPECT_TRUE(passed);
}

TEST_F(Report, CommandLineReadStopsAtItsLimit)
{
    // No NUL within the limit, and nothing mapped past it: the report must
    // not read beyond TK_CMDLINE_MAX bytes.
    std::vector<uint8_t> text(TK_CMDLINE_MAX, 'a');
    // The region ends exactly at the limit, so asking for one byte more would get null from
    // tk_phys(). Reaching the limit without a NUL is not a failure.
    place(0x20000, text.data(), text.size());
    bp.hdr.cmd_line_ptr = 0x20000;
    EXPECT_EQ(with_key(lines(&bp), "cmdline"), std::vector<std::string>{std::string(TK_CMDLINE_MAX, 'a')});
    EXPECT_TRUE(passed);
}

TEST_F(Report, CommandLineAboveFourGigabytes)
{
    const char cmdline[] = "high";
    place(0x123400000, cmdline, sizeof cmdline);
    bp.hdr.cmd_line_ptr = 0x23400000;
    // The extension field holds bits 32 and up: 1 << 32 plus 0x23400000 gives 0x123400000.
    bp.ext_cmd_line_ptr = 1;
    auto all = lines(&bp);
    EXPECT_EQ(with_key(all, "cmdline_ptr"), std::vector<std::string>{"0x123400000"});
    EXPECT_EQ(with_key(all, "cmdline"), std::vector<std::string>{"high"});
}

TEST_F(Report, InitrdCrcAcrossReadChunks)
{
    // Larger than one read chunk, odd length, above 4 GiB via the ext fields.
    std::vector<uint8_t> data(0x100000 * 2 + 3);
    // The shifted term changes every 512 bytes, so the data does not simply repeat every 256 bytes
    // as the product alone would.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 131 + (i >> 9));
    place(0x200000000, data.data(), data.size());
    // The low half, ramdisk_image, stays 0, so the address is 2 << 32. A zero low half must not be
    // taken for "no initrd".
    bp.ext_ramdisk_image = 2;
    bp.hdr.ramdisk_size = (uint32_t)data.size();
    char want[64];
    // zlib computes the expected value, so the report's own CRC code is not checked against
    // itself.
    snprintf(want, sizeof want, "0x200000000,0x%zx,0x%lx", data.size(),
             (unsigned long)::crc32(0, data.data(), (uInt)data.size()));
    EXPECT_EQ(with_key(lines(&bp), "initrd"), std::vector<std::string>{want});
    EXPECT_TRUE(passed);
}

TEST(Crc32, MatchesZlibAndChains)
{
    struct { const char* text; uint32_t crc; } cases[] = {
        {"", 0},
        {"a", 0xe8b7be43},
        {"123456789", 0xcbf43926},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339},
    };
    for (auto& c : cases) {
        // The split at n / 2 also covers empty pieces: "a" is read as 0 and 1 bytes, "" as 0 and
        // 0, and the nine digits as 4 and 5.
        size_t n = strlen(c.text);
        EXPECT_EQ(crc32_update(0, c.text, n), c.crc) << c.text;
        // In two pieces, as the initrd is read.
        EXPECT_EQ(crc32_update(crc32_update(0, c.text, n / 2), c.text + n / 2, n - n / 2), c.crc) << c.text;
    }
}

// Verdicts: each fault the report looks for, and which reason wins.
struct Verdict {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; they reach
    // the fixture's state through the two parameters.
    void (*setup)(boot_params& bp, tk_run& run);
    const char* last_line;
};

// Each row starts from a clean page and adds its fault. 129 entries is one more than the limit,
// and the unmapped addresses are ones where nothing has been placed.
const Verdict verdicts[] = {
    {"clean page", [](boot_params&, tk_run&) {}, "tk: PASS"},
    {"sentinel left by a careless loader", [](boot_params& bp, tk_run&) { bp.sentinel = 0xff; },
     "tk: FAIL sentinel not cleared"},
    {"more e820 entries than the page holds", [](boot_params& bp, tk_run&) { bp.e820_entries = 129; },
     "tk: FAIL e820_entries above 128"},
    {"command line not mapped", [](boot_params& bp, tk_run&) { bp.hdr.cmd_line_ptr = 0x5000; },
     "tk: FAIL cmdline unmapped"},
    {"initrd not mapped", [](boot_params& bp, tk_run&) {
         bp.hdr.ramdisk_image = 0x6000000;
         bp.hdr.ramdisk_size = 0x1000;
     }, "tk: FAIL initrd unmapped"},
    {"setup_data record not mapped", [](boot_params& bp, tk_run&) { bp.hdr.setup_data = 0x7000; },
     "tk: FAIL setup_data unmapped"},
    {"relocation fault", [](boot_params&, tk_run& run) { run.reloc_fault = "64"; },
     "tk: FAIL reloc 64"},
    {"placement fault wins over a relocation fault", [](boot_params&, tk_run& run) {
         run.reloc_fault = "32";
         run.placement_fault = "placement of the data segment";
     }, "tk: FAIL placement of the data segment"},
    {"page not mapped", [](boot_params&, tk_run&) {}, "tk: FAIL boot_params unmapped"},
};

// Deriving from Report gives each row its own fixture, with SetUp() already run before the row's
// setup function changes bp and run.
struct VerdictTest : Report, ::testing::WithParamInterface<Verdict> {};

TEST_P(VerdictTest, LastLine)
{
    const Verdict& v = GetParam();
    v.setup(bp, run);
    // A null page cannot be expressed through setup, which takes references, so this row is picked
    // by its name. Renaming the row means changing this string too.
    bool no_page = std::string(v.name) == "page not mapped";
    auto all = lines(no_page ? nullptr : &bp);
    // Must be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), v.last_line);
    // The returned verdict and the printed one must agree, whichever reason is shown.
    EXPECT_EQ(passed, std::string(v.last_line) == "tk: PASS");
}

// GoogleTest accepts letters, digits and underscores in these names, so other characters become
// "_": "clean page" gives "clean_page". Names must still differ after that change. The cast
// matters because isalnum() is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Report, VerdictTest, ::testing::ValuesIn(verdicts),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST_F(Report, EntriesBeyondTheMapAreNotRead)
{
    // The claimed count exceeds the array. The report may print as many entries as the array
    // holds, but must not follow the count past its end.
    bp.e820_entries = 200;
    for (uint32_t i = 0; i < E820_MAX_ENTRIES; ++i)
        bp.e820_map[i] = {i * 0x1000ull, 0x1000, 1};
    EXPECT_EQ(with_key(lines(&bp), "e820").size(), E820_MAX_ENTRIES);
}

TEST_F(Report, EndlessSetupDataChainIsCutOff)
{
    // The record's next field is its own address, so following the chain never reaches 0. The
    // report must stop after TK_SETUP_DATA_MAX records and fail.
    setup_data loop{0x40000, 1, 0};
    place(0x40000, &loop, sizeof loop);
    bp.hdr.setup_data = 0x40000;
    auto all = lines(&bp);
    EXPECT_EQ(with_key(all, "setup_data").size(), (size_t)TK_SETUP_DATA_MAX);
    EXPECT_EQ(all.back(), "tk: FAIL setup_data chain does not end");
}

} // namespace

namespace {

TEST_F(Report, EfiMemoryMapIsReadAtTheReportedStride)
{
    struct Case {
        const char* name;
        uint32_t signature, desc_size, map_size;
        size_t lines;
    } cases[] = {
        {"64-byte descriptors", 0x34364c45, 64, 3 * 64, 3},
        {"a partial last descriptor is left out", 0x34364c45, 64, 3 * 64 - 8, 2},
        {"EL32 counts as an EFI boot", 0x32334c45, 48, 2 * 48, 2},
        {"no EFI signature: the fields mean nothing", 0, 64, 3 * 64, 0},
        {"descriptors smaller than the UEFI record", 0x34364c45, 32, 3 * 32, 0},
    };
    for (const Case& c : cases) {
        // The cases share one fixture, so each clears the memory and replaces efi_info as a whole.
        memory.clear();
        std::vector<uint8_t> map(3 * 64);
        // Type, start and page count all depend on i, so a descriptor read at the wrong stride
        // shows. The second is type 5 at 0x200000 with 2 pages, the value checked below. A map
        // size of 3 * 64 - 8 = 184 holds two whole 64-byte descriptors.
        for (uint32_t i = 0; i < 3; ++i)
            put_descriptor(map.data() + i * c.desc_size, 4 + i, 0x100000ull * (i + 1), i + 1, 0xf);
        place(0x7e000000, map.data(), map.size());
        bp.efi_info = {c.signature, 0x7f000000, c.desc_size, 1, 0x7e000000, c.map_size, 0, 0};
        auto md = with_key(lines(&bp), "efi_md");
        // ASSERT, because md[1] is read next. The cases that expect lines have at least two.
        ASSERT_EQ(md.size(), c.lines) << c.name;
        if (c.lines) {
            EXPECT_EQ(md[1], "0x5,0x200000,0x2,0xf") << c.name;
        }
        // A map that is skipped, or whose tail is left out, is not a fault.
        EXPECT_TRUE(passed) << c.name;
    }
}

TEST_F(Report, UnmappedEfiMemoryMapFails)
{
    bp.efi_info = {0x34364c45, 0x7f000000, 48, 1, 0x7e000000, 0x300, 0, 0};
    EXPECT_EQ(lines(&bp).back(), "tk: FAIL efi memmap unmapped");
}

TEST_F(Report, ExtensionEntriesAndRomRecordsAreShown)
{
    // A ROM record (64-byte header, then 1000 ROM bytes) followed by an e820
    // extension of two entries.
    std::vector<uint8_t> rom(64 + 1000);
    for (size_t i = 64; i < rom.size(); ++i)
        rom[i] = (uint8_t)(i * 7);
    // The length counts what follows the 16-byte header: 48 bytes of device fields plus 1000 ROM
    // bytes is 1048, printed as 0x418. The first field links to the e820 record at 0x50000.
    setup_data head{0x50000, SETUP_DATA_PCI_ROM, 1000 + 48};
    pci_rom_data dev{};
    dev.vendor = 0x8086;
    dev.devid = 0x100e;
    dev.rom_size = 1000;
    dev.bus = 0;
    dev.device = 3;
    std::memcpy(rom.data(), &head, sizeof head);
    std::memcpy(rom.data() + sizeof head, &dev, sizeof dev);
    place(0x40000, rom.data(), rom.size());
    uint8_t ext[16 + 40] = {};
    // Two packed entries of 20 bytes make the length 40, printed as 0x28.
    setup_data h{0, SETUP_DATA_E820, 40};
    e820_entry entries[2] = {{0x100000000, 0x40000000, 1}, {0x140000000, 0x1000, 2}};
    std::memcpy(ext, &h, 16);
    std::memcpy(ext + 16, entries, sizeof entries);
    place(0x50000, ext, sizeof ext);
    bp.hdr.setup_data = 0x40000;

    auto all = lines(&bp);
    char crc[16];
    snprintf(crc, sizeof crc, "0x%lx", (unsigned long)::crc32(0, rom.data() + 64, 1000));
    std::vector<std::string> want = {
        "tk: setup_data=0x3,0x418",
        std::string("tk: pci_rom=0x8086,0x100e,0x3e8,0x0,0x0,0x3,0x0,") + crc,
        "tk: setup_data=0x1,0x28",
        "tk: e820_ext=0x100000000,0x40000000,0x1",
        "tk: e820_ext=0x140000000,0x1000,0x2",
    };
    // Collects three kinds of line in one pass to check how they interleave: each record's details
    // must follow its own setup_data line. with_key() would lose that order.
    std::vector<std::string> got;
    for (auto& l : all)
        if (l.rfind("tk: setup_data=", 0) == 0 || l.rfind("tk: pci_rom=", 0) == 0 || l.rfind("tk: e820_ext=", 0) == 0)
            got.push_back(l);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(passed);
}

TEST_F(Report, RomCopyIsReadNoFurtherThanItsRecord)
{
    // rom_size claims more than the record holds: the CRC covers what is there.
    std::vector<uint8_t> rom(64 + 16, 0xab);
    // The length leaves 16 ROM bytes after the 48 bytes of device fields, and the region ends
    // there too, so reading the claimed 0x10000 bytes would run into unmapped memory. The line
    // still shows the claimed size.
    setup_data head{0, SETUP_DATA_PCI_ROM, 16 + 48};
    pci_rom_data dev{};
    dev.rom_size = 0x10000;
    std::memcpy(rom.data(), &head, sizeof head);
    std::memcpy(rom.data() + sizeof head, &dev, sizeof dev);
    place(0x40000, rom.data(), rom.size());
    bp.hdr.setup_data = 0x40000;
    char want[64];
    snprintf(want, sizeof want, "0x0,0x0,0x10000,0x0,0x0,0x0,0x0,0x%lx",
             (unsigned long)::crc32(0, rom.data() + 64, 16));
    EXPECT_EQ(with_key(lines(&bp), "pci_rom"), std::vector<std::string>{want});
    EXPECT_TRUE(passed);
}

// Four levels of page tables at 1 MiB: PML4 -> PDPT (one 1 GiB page) -> PD
// (one 2 MiB page) -> a table of 4 KiB pages.
constexpr uint64_t PML4 = 0x100000, PDPT = 0x101000, PD = 0x102000, PT = 0x103000;

// Builds the four tables and places them, replacing any earlier ones. The two parameters are the
// raw entries, address and flags together, that lead down from the PDPT and the PD.
void place_tables(uint64_t pd_link, uint64_t pdpt_link)
{
    std::vector<uint64_t> pml4(512), pdpt(512), pd(512), pt(512);
    // Flags 3 mean present and writable. 0x83 adds bit 7, which in a PDPT or PD entry marks a
    // large page, so the walk must not follow that entry as a table.
    pml4[0] = PDPT | 3;
    pdpt[0] = pdpt_link;
    pdpt[1] = 0x40000000 | 0x83;
    pd[0] = pd_link;
    pd[1] = 0x200000 | 0x83;
    pt[0] = 0x5000 | 3; // a 4 KiB page, not a table
    place(PML4, pml4.data(), 4096);
    place(PDPT, pdpt.data(), 4096);
    place(PD, pd.data(), 4096);
    place(PT, pt.data(), 4096);
}

// One kernel placement and one table layout. The kernel covers [load, load + extent), and the
// second value in overlap_line is the number of table pages counted.
struct Overlap {
    const char* name;
    uint64_t load, extent;
    uint64_t pd_link;
    const char* overlap_line;
    const char* last_line;
    // Kept last with a default, so that rows can leave it out; a single row overrides it.
    uint64_t pdpt_link = PD | 3;
};

// Ends are exclusive: a kernel at 0 with extent 0x100000 just misses the PML4. A missing directory
// is still counted, giving 3 (PML4, PDPT and itself), and so is a missing lowest table, giving 4,
// though that one passes. The loop's count stops at 0x2001, or 8193.
const Overlap overlaps[] = {
    {"kernel clear of everything", 0x1000000, 0x200000, PT | 3, "tk: overlap=none,0x4", "tk: PASS"},
    {"kernel over the EFI memory map", 0x7e000000, 0x200000, PT | 3, "tk: overlap=efi_memmap,0x4",
     "tk: FAIL kernel overlaps live memory"},
    {"kernel over the initrd", 0x6000000, 0x200000, PT | 3, "tk: overlap=initrd,0x4",
     "tk: FAIL kernel overlaps live memory"},
    {"kernel over the lowest table", PT, 0x1000, PT | 3, "tk: overlap=page_table,0x4",
     "tk: FAIL kernel overlaps live memory"},
    {"kernel ends where the tables begin", 0, PML4, PT | 3, "tk: overlap=none,0x4", "tk: PASS"},
    {"a directory outside memory", 0x1000000, 0x200000, PT | 3, "tk: overlap=none,0x3",
     "tk: FAIL page table unmapped", 0x9000003},
    {"a table of 4 KiB pages is not read", 0x1000000, 0x200000, 0x9000003, "tk: overlap=none,0x4", "tk: PASS"},
    {"a loop of tables is cut off", 0x1000000, 0x200000, PML4 | 3, "tk: overlap=none,0x2001",
     "tk: FAIL too many page tables"},
};

struct OverlapTest : Report, ::testing::WithParamInterface<Overlap> {};

TEST_P(OverlapTest, Verdict)
{
    const Overlap& c = GetParam();
    place_tables(c.pd_link, c.pdpt_link);
    // The loop row is recognised by its link value. Its tables replace those just placed, so this
    // must come after place_tables().
    if (c.pd_link == (PML4 | 3)) {
        // Every directory entry leads back to the top: endless without a bound.
        std::vector<uint64_t> pd(512, PML4 | 3);
        place(PD, pd.data(), 4096);
        std::vector<uint64_t> pml4(512, PDPT | 3);
        place(PML4, pml4.data(), 4096);
        std::vector<uint64_t> pdpt(512, PD | 3);
        place(PDPT, pdpt.data(), 4096);
    }
    std::vector<uint8_t> map(48);
    // The EFI map and the initrd are mapped in every row, so neither can fail as unmapped. The
    // kernel at 0x7e000000 with extent 0x200000 covers the map at 0x7e100000, and the one at
    // 0x6000000 covers the initrd at 0x6100000.
    place(0x7e100000, map.data(), map.size());
    bp.efi_info = {0x34364c45, 0x7f000000, 48, 1, 0x7e100000, 48, 0, 0};
    std::vector<uint8_t> initrd(0x1000, 1);
    place(0x6100000, initrd.data(), initrd.size());
    bp.hdr.ramdisk_image = 0x6100000;
    bp.hdr.ramdisk_size = 0x1000;
    run.load = c.load;
    run.extent = c.extent;
    run.entry_cr3 = PML4 | 0x18; // PWT and PCD set: not part of the address
    auto all = lines(&bp);
    // "tk: overlap=" is 12 characters long; dropping it leaves the value that with_key() returns.
    EXPECT_EQ(with_key(all, "overlap"), std::vector<std::string>{std::string(c.overlap_line).substr(12)});
    EXPECT_EQ(all.back(), c.last_line);
}

// With the target known (the 32-bit entry's), every table page reachable
// from CR3 must lie inside [target, target + init_size): the four tables
// above lie at 0x100000-0x104000.
TEST_F(Report, TablesAgainstTheWorkArea)
{
    // The address after "no" is the first table page found outside. With size 0x3fff the area ends
    // at 0x103fff, while the last table runs to 0x104000. With the target at 0x200000 all four lie
    // outside and the PML4, where the walk starts, is named.
    const struct {
        uint64_t target;
        uint32_t init_size;
        std::vector<std::string> line;
    } cases[] = {
        {0, 0x4000, {}},                                   // the 64-bit entry: no target, no line
        {PML4, 0x4000, {"yes"}},                           // exactly the tables
        {PML4 - 0x1000, 0x10000, {"yes"}},
        {PML4, 0x3fff, {"no,0x103000"}},                   // the last page one byte past the end
        {PML4, 0x3000, {"no,0x103000"}},
        {PDPT, 0x10000, {"no,0x100000"}},                  // the PML4 below the target
        {0x200000, 0x4000, {"no,0x100000"}},               // none inside
    };
    for (const auto& c : cases) {
        place_tables(PT | 3, PD | 3);
        bp = {};
        bp.hdr.init_size = c.init_size;
        run.target = c.target;
        // A small kernel at the default load address, 0x1000000, is well clear of the tables, so
        // no overlap can change the verdict.
        run.extent = 0x1000;
        run.entry_cr3 = PML4;
        auto all = lines(&bp);
        EXPECT_EQ(with_key(all, "tables_in_work_area"), c.line) << std::hex << c.target << " " << c.init_size;
        // Even the "no" rows end in PASS: the report states the finding and leaves judging it to
        // whoever reads the line.
        EXPECT_EQ(all.back(), "tk: PASS") << "the row judges, not the kernel";
    }
}

// As for the verdict table, row names become test names, so they must stay distinct once
// punctuation and spaces turn into "_".
INSTANTIATE_TEST_SUITE_P(Report, OverlapTest, ::testing::ValuesIn(overlaps),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

} // namespace
