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
    std::string out;
    uint8_t in8(uint16_t port) override { return port == TK_COM1 + 5 ? 0x20 : 0xff; }
    void out8(uint16_t port, uint8_t value) override
    {
        if (port == TK_COM1)
            out.push_back((char)value);
    }
};

// Physical memory: a few regions at chosen addresses.
std::map<uint64_t, std::vector<uint8_t>> memory;

void place(uint64_t addr, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    memory[addr] = std::vector<uint8_t>(p, p + len);
}

} // namespace

const void* tk_phys(uint64_t addr, uint64_t len)
{
    for (auto& [base, bytes] : memory)
        if (addr >= base && addr + len <= base + bytes.size())
            return bytes.data() + (addr - base);
    return nullptr;
}

namespace {

struct Report : ::testing::Test {
    FakeUart uart;
    boot_params bp{};
    tk_run run;
    void SetUp() override
    {
        memory.clear();
        host::set_port_model(&uart);
        run.load = 0x1000000;
        run.virt = 0xffffffff81000000;
        run.boot_params_addr = 0x90000;
    }
    void TearDown() override { host::set_port_model(nullptr); }

    std::vector<std::string> lines(const boot_params* page)
    {
        uart.out.clear();
        passed = tk_report(page, run);
        std::vector<std::string> v;
        size_t pos = 0;
        for (size_t nl; (nl = uart.out.find("\r\n", pos)) != std::string::npos; pos = nl + 2)
            v.push_back(uart.out.substr(pos, nl - pos));
        EXPECT_EQ(pos, uart.out.size()) << "every line ends in CR LF";
        return v;
    }
    std::vector<std::string> with_key(const std::vector<std::string>& all, const std::string& key)
    {
        std::vector<std::string> v;
        for (auto& l : all)
            if (l.rfind("tk: " + key + "=", 0) == 0)
                v.push_back(l.substr(key.size() + 5));
        return v;
    }
    bool passed = false;
};

TEST_F(Report, FullPageGivesEveryLineInOrder)
{
    const char cmdline[] = "console=ttyS0 vga=ask\tback\\slash";
    place(0x20000, cmdline, sizeof cmdline);
    bp.hdr.cmd_line_ptr = 0x20000;
    const char initrd[] = "123456789";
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
    bp.efi_info = {0x34364c45, 0xbf5ee018, 48, 1, 0xbe000000, 0x1200, 0, 0x1};
    // Two records, the second above 4 GiB.
    uint8_t rec1[16 + 4] = {}, rec2[16 + 8] = {};
    setup_data h1{0x100000000, 3, 4}, h2{0, 1, 8};
    std::memcpy(rec1, &h1, 16);
    std::memcpy(rec2, &h2, 16);
    place(0x30000, rec1, sizeof rec1);
    place(0x100000000, rec2, sizeof rec2);
    bp.hdr.setup_data = 0x30000;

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
        "tk: efi=0x34364c45,0xbf5ee018,0x1be000000,0x1200,0x30,0x1",
        "tk: initrd=0x7f00000,0x9,0xcbf43926",
        "tk: setup_data=0x3,0x4",
        "tk: setup_data=0x1,0x8",
        "tk: sentinel=0x0",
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
    bp.ext_cmd_line_ptr = 1;
    auto all = lines(&bp);
    EXPECT_EQ(with_key(all, "cmdline_ptr"), std::vector<std::string>{"0x123400000"});
    EXPECT_EQ(with_key(all, "cmdline"), std::vector<std::string>{"high"});
}

TEST_F(Report, InitrdCrcAcrossReadChunks)
{
    // Larger than one read chunk, odd length, above 4 GiB via the ext fields.
    std::vector<uint8_t> data(0x100000 * 2 + 3);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 131 + (i >> 9));
    place(0x200000000, data.data(), data.size());
    bp.ext_ramdisk_image = 2;
    bp.hdr.ramdisk_size = (uint32_t)data.size();
    char want[64];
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
        size_t n = strlen(c.text);
        EXPECT_EQ(crc32_update(0, c.text, n), c.crc) << c.text;
        // In two pieces, as the initrd is read.
        EXPECT_EQ(crc32_update(crc32_update(0, c.text, n / 2), c.text + n / 2, n - n / 2), c.crc) << c.text;
    }
}

// Verdicts: each fault the report looks for, and which reason wins.
struct Verdict {
    const char* name;
    void (*setup)(boot_params& bp, tk_run& run);
    const char* last_line;
};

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

struct VerdictTest : Report, ::testing::WithParamInterface<Verdict> {};

TEST_P(VerdictTest, LastLine)
{
    const Verdict& v = GetParam();
    v.setup(bp, run);
    bool no_page = std::string(v.name) == "page not mapped";
    auto all = lines(no_page ? nullptr : &bp);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), v.last_line);
    EXPECT_EQ(passed, std::string(v.last_line) == "tk: PASS");
}

INSTANTIATE_TEST_SUITE_P(Report, VerdictTest, ::testing::ValuesIn(verdicts),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST_F(Report, EntriesBeyondTheMapAreNotRead)
{
    bp.e820_entries = 200;
    for (uint32_t i = 0; i < E820_MAX_ENTRIES; ++i)
        bp.e820_map[i] = {i * 0x1000ull, 0x1000, 1};
    EXPECT_EQ(with_key(lines(&bp), "e820").size(), E820_MAX_ENTRIES);
}

TEST_F(Report, EndlessSetupDataChainIsCutOff)
{
    setup_data loop{0x40000, 1, 0};
    place(0x40000, &loop, sizeof loop);
    bp.hdr.setup_data = 0x40000;
    auto all = lines(&bp);
    EXPECT_EQ(with_key(all, "setup_data").size(), (size_t)TK_SETUP_DATA_MAX);
    EXPECT_EQ(all.back(), "tk: FAIL setup_data chain does not end");
}

} // namespace
