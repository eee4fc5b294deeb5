// The test loader decides what each boot row exercises; a wrong page or a
// misread option would make a row pass for the wrong reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootpage.h"
#include "multiboot.h"
#include "options.h"

namespace {

// ---- options ---------------------------------------------------------------

TEST(LoaderOptions, WordsSetTheirFields)
{
    loader_options o;
    const char* bad = nullptr;
    // Blanks at both ends of the line must not count as words, while the two blanks inside the
    // quotes are kept in the value. Numbers are hex with 0x and decimal without:
    // initrd_at=33554432 is 0x2000000, the same address as cmdline_at.
    ASSERT_EQ(parse_loader_options(
                  "  entry=64 load=0x1000001 align=4096 keepseg sentinel cmdline=\"earlyprintk=serial a  b\" "
                  "cmdline_at=0x2000000 initrd_at=33554432 setupdata=0x3000000:0x3100000", &o, &bad), 0);
    EXPECT_EQ(o.entry, entry_kind::boot64);
    EXPECT_EQ(o.load, 0x1000001u);
    // A load address above 4 GiB: kept in 32 bits, 0x140000001 would come back as 0x40000001. The
    // odd address also shows that parsing stores it as given; rounding to the alignment is left to
    // image_target.
    loader_options high;
    ASSERT_EQ(parse_loader_options("load=0x140000001", &high, &bad), 0);
    EXPECT_EQ(high.load, 0x140000001ull);
    EXPECT_EQ(o.align, 4096u);
    EXPECT_TRUE(o.keep_segments);
    EXPECT_TRUE(o.sentinel);
    ASSERT_TRUE(o.has_cmdline);
    EXPECT_EQ(std::string(o.cmdline, o.cmdline_len), "earlyprintk=serial a  b");
    EXPECT_EQ(o.cmdline_at, 0x2000000u);
    EXPECT_EQ(o.initrd_at, 0x2000000u);
    ASSERT_EQ(o.setup_data_count, 2);
    EXPECT_EQ(o.setup_data_at[0], 0x3000000u);
    EXPECT_EQ(o.setup_data_at[1], 0x3100000u);
}

TEST(LoaderOptions, RealModeWords)
{
    loader_options o;
    const char* bad = nullptr;
    ASSERT_EQ(parse_loader_options("entry=16 a20=closed oldcl=0x9800 seg=0x9000 noheap cmdline=debug", &o, &bad), 0);
    EXPECT_EQ(o.entry, entry_kind::setup16);
    EXPECT_TRUE(o.a20_closed);
    EXPECT_TRUE(o.old_cmdline);
    EXPECT_EQ(o.old_cmdline_offset, 0x9800);
    EXPECT_EQ(o.setup_seg, 0x9000);
    EXPECT_TRUE(o.no_heap);
    EXPECT_EQ(std::string(o.cmdline, o.cmdline_len), "debug");

    // decoy stores its offset in the same field as oldcl, so the two flags are what tells them
    // apart. A fresh object is needed because o already has old_cmdline set.
    loader_options d;
    ASSERT_EQ(parse_loader_options("entry=16 decoy=0x9800 otherstack", &d, &bad), 0);
    EXPECT_TRUE(d.decoy_cmdline);
    EXPECT_FALSE(d.old_cmdline); // the decoy leaves the new protocol in charge
    EXPECT_EQ(d.old_cmdline_offset, 0x9800);
    EXPECT_TRUE(d.other_stack);
}

TEST(LoaderOptions, BareSetupDataChainsTwoRecordsInLoaderMemory)
{
    // Without a value the word asks for two records but gives no address, and the stored 0 marks
    // that. An explicit setupdata=0 is refused in RefusalsNameTheWord, so 0 cannot arrive as a
    // given address.
    loader_options o;
    const char* bad = nullptr;
    ASSERT_EQ(parse_loader_options("setupdata", &o, &bad), 0);
    EXPECT_EQ(o.setup_data_count, 2);
    EXPECT_EQ(o.setup_data_at[0], 0u);
}

TEST(LoaderOptions, BrokenChainsAndAPartialMap)
{
    // setupdata_loop is a flag beside the address list, so the count stays at the 2 given records.
    // A given head is a separate option and has to stay off here.
    loader_options o;
    const char* bad = nullptr;
    ASSERT_EQ(parse_loader_options("entry=64 setupdata=0x3000000:0x3100000 setupdata_loop unmap_low", &o, &bad), 0);
    EXPECT_TRUE(o.setup_data_loop);
    EXPECT_EQ(o.setup_data_count, 2);
    EXPECT_TRUE(o.unmap_low);
    EXPECT_FALSE(o.has_setup_data_head);

    // The head is a full 64-bit value taken as it stands, even this close to the top of the range.
    // Its own flag records that it was given, so a head of 0 differs from no head, which z checks.
    loader_options h;
    ASSERT_EQ(parse_loader_options("setupdata_head=0xfffffffffffffff0", &h, &bad), 0);
    EXPECT_TRUE(h.has_setup_data_head);
    EXPECT_EQ(h.setup_data_head, 0xfffffffffffffff0ull);
    loader_options z;
    ASSERT_EQ(parse_loader_options("setupdata_head=0", &z, &bad), 0);
    EXPECT_TRUE(z.has_setup_data_head);
    EXPECT_NE(parse_loader_options("setupdata_head=", &z, &bad), 0);
    EXPECT_NE(parse_loader_options("setupdata_head=top", &z, &bad), 0);
}

TEST(LoaderOptions, EmptyLineKeepsDefaults)
{
    loader_options o;
    const char* bad = nullptr;
    ASSERT_EQ(parse_loader_options("", &o, &bad), 0);
    EXPECT_EQ(o.entry, entry_kind::boot32);
    EXPECT_FALSE(o.has_cmdline);
    EXPECT_EQ(o.setup_seg, 0x1000);
}

// Every table's address, the PML4 first: given ones, then each following
// the last one given.
TEST(LoaderOptions, PageTablesPlaceEveryTable)
{
    // want holds one address per table. With three addresses given, tables 0 to 2 take them and
    // table 3 follows one 4 KiB page after the last, at 0x2000000 + 0x1000 = 0x2001000. Without
    // the word the addresses are 0. In the last case the second pagetables word replaces the
    // earlier list instead of adding to it.
    struct Case { const char* text; uint32_t want[PAGE_TABLE_COUNT]; };
    const Case cases[] = {
        {"", {}},
        {"pagetables=0x4000000",
         {0x4000000, 0x4001000, 0x4002000, 0x4003000, 0x4004000, 0x4005000, 0x4006000, 0x4007000, 0x4008000,
          0x4009000}},
        {"pagetables=0x3000000:0x1210000:0x2000000",
         {0x3000000, 0x1210000, 0x2000000, 0x2001000, 0x2002000, 0x2003000, 0x2004000, 0x2005000, 0x2006000,
          0x2007000}},
        {"pagetables=0x1000:0x3000:0x5000:0x7000:0x9000:0xb000:0xd000:0xf000:0x11000:0x13000",
         {0x1000, 0x3000, 0x5000, 0x7000, 0x9000, 0xb000, 0xd000, 0xf000, 0x11000, 0x13000}},
        // the last block may end exactly at 4 GiB
        {"pagetables=0xffff6000",
         {0xffff6000, 0xffff7000, 0xffff8000, 0xffff9000, 0xffffa000, 0xffffb000, 0xffffc000, 0xffffd000,
          0xffffe000, 0xfffff000}},
        {"pagetables=0x4000000 pagetables=0x5000000:0x6000000",
         {0x5000000, 0x6000000, 0x6001000, 0x6002000, 0x6003000, 0x6004000, 0x6005000, 0x6006000, 0x6007000,
          0x6008000}},
    };
    for (const Case& c : cases) {
        loader_options o;
        const char* bad = nullptr;
        ASSERT_EQ(parse_loader_options(c.text, &o, &bad), 0) << c.text;
        for (int i = 0; i < PAGE_TABLE_COUNT; ++i)
            EXPECT_EQ(page_table_address(o, i), c.want[i]) << c.text << " table " << i;
        EXPECT_EQ(page_table_address(o, PAGE_TABLE_COUNT), 0u) << c.text;
    }
}

TEST(LoaderOptions, RefusalsNameTheWord)
{
    // One record more than the limit: the numbers 1 to MAX_SETUP_DATA_RECORDS + 1, joined by
    // colons. Starting at 1 keeps the refusal of address 0 from hiding the one under test.
    std::string too_many_records = "setupdata=1";
    for (int i = 2; i <= MAX_SETUP_DATA_RECORDS + 1; ++i)
        too_many_records += ":" + std::to_string(i);
    struct Case { const char* text; const char* bad_word; };
    // Several rows sit one past a limit. Both long load values are 2^64, once in hex and once in
    // decimal, and oldcl=0x10000 no longer fits a 16-bit offset. Eleven pagetables addresses are
    // one more than there are tables. 0xffff7000 would put the tenth table at 0xffff7000 + 0x9000
    // = 4 GiB.
    const Case cases[] = {
        {"entry=32 entry=65", "entry=65"},
        {"load=0x", "load=0x"},
        {"load=0x10000000000000000", "load=0x10000000000000000"},
        {"load=18446744073709551616", "load=18446744073709551616"},
        {"load=12ab", "load=12ab"},
        {"align=", "align="},
        {"cmdline=\"no end", "cmdline=\"no end"},
        {"cmdline=\"a\"b", "cmdline=\"a\"b"},
        {"setupdata=0x3000000:", "setupdata=0x3000000:"},
        {"setupdata=0", "setupdata=0"},
        {too_many_records.c_str(), "setupdata=1:2:3"},
        {"oldcl=0x10000", "oldcl=0x10000"},
        {"decoy=", "decoy="},
        {"seg=0", "seg=0"},
        {"seg=0xa000", "seg=0xa000"},
        {"keepseg nokaslr", "nokaslr"},
        {"pagetables=", "pagetables="},
        {"pagetables=0", "pagetables=0"},
        {"pagetables=0x4000800", "pagetables=0x4000800"},
        {"pagetables=0x4000000:", "pagetables=0x4000000:"},
        {"pagetables=0x4000000::0x5000000", "pagetables=0x4000000::"},
        {"pagetables=0x1000:0x2000:0x3000:0x4000:0x5000:0x6000:0x7000:0x8000:0x9000:0xa000:0xb000",
         "pagetables=0x1000:"},
        // the tables after the last address would pass 4 GiB
        {"pagetables=0xffff7000", "pagetables=0xffff7000"},
        {"pagetables=0x100000000", "pagetables=0x100000000"},
    };
    for (const Case& c : cases) {
        loader_options o;
        const char* bad = nullptr;
        EXPECT_EQ(parse_loader_options(c.text, &o, &bad), -1) << c.text;
        // A null must stop the test here, because the next line builds a std::string from bad. The
        // text at bad can run on past the refused word, so just a prefix as long as bad_word is
        // compared.
        ASSERT_NE(bad, nullptr) << c.text;
        EXPECT_EQ(std::string(bad).substr(0, std::strlen(c.bad_word)), c.bad_word) << c.text;
    }
}

// ---- image header and target -----------------------------------------------

std::vector<uint8_t> image_file(uint8_t setup_sects = 3, uint32_t syssize = 0x20)
{
    // The setup part has one sector more than setup_sects says, and syssize counts 16-byte units:
    // the defaults give 4 * 512 + 0x20 * 16 = 2560 bytes. With no slack at the end, losing a
    // single byte already cuts the protected-mode part.
    std::vector<uint8_t> f((setup_sects + 1) * 512 + syssize * 16, 0);
    auto* h = reinterpret_cast<setup_header*>(&f[SETUP_HEADER_OFFSET]);
    h->setup_sects = setup_sects;
    h->syssize = syssize;
    h->boot_flag = BOOT_FLAG_MAGIC;
    h->header = SETUP_HEADER_MAGIC;
    h->version = BOOT_PROTOCOL_VERSION;
    h->kernel_alignment = 0x200000;
    h->init_size = 0x400000;
    h->xloadflags = XLF_KERNEL_64;
    h->cmdline_size = 0x7ff;
    return f;
}

TEST(ImageCheck, ReadsTheLayout)
{
    auto f = image_file(3, 0x20);
    image_layout l;
    const char* why = nullptr;
    ASSERT_EQ(image_check(f.data(), (uint32_t)f.size(), &l, &why), 0) << why;
    EXPECT_EQ(l.setup_size, 4u * 512);
    EXPECT_EQ(l.pm_size, 0x200u);
    EXPECT_EQ(l.init_size, 0x400000u);
    EXPECT_EQ(l.kernel_alignment, 0x200000u);
    EXPECT_EQ(l.cmdline_size, 0x7ffu);
}

TEST(ImageCheck, RefusesBrokenFiles)
{
    struct Case { const char* name; void (*spoil)(std::vector<uint8_t>&); };
    // The offsets are those of little-endian header fields in the file. Byte 0x1f7 is the top byte
    // of syssize, which becomes 0xff000020 units. Byte 0x232 is the third of kernel_alignment and
    // turns 0x200000 into 0x300000, which is no power of two, or into 0.
    const Case cases[] = {
        {"short", [](std::vector<uint8_t>& f) { f.resize(0x260); }},
        {"boot flag", [](std::vector<uint8_t>& f) { f[0x1fe] = 0; }},
        {"HdrS", [](std::vector<uint8_t>& f) { f[0x202] = 'h'; }},
        {"version 2.12", [](std::vector<uint8_t>& f) { f[0x206] = 0x0c; }},
        {"protected-mode part cut", [](std::vector<uint8_t>& f) { f.pop_back(); }},
        {"syssize huge", [](std::vector<uint8_t>& f) { f[0x1f7] = 0xff; }},
        {"alignment 3 MiB", [](std::vector<uint8_t>& f) { f[0x232] = 0x30; }},
        {"alignment 0", [](std::vector<uint8_t>& f) { f[0x232] = 0; }},
    };
    for (const Case& c : cases) {
        auto f = image_file();
        c.spoil(f);
        image_layout l;
        const char* why = nullptr;
        EXPECT_EQ(image_check(f.data(), (uint32_t)f.size(), &l, &why), -1) << c.name;
        EXPECT_NE(why, nullptr) << c.name;
    }
}

TEST(ImageCheck, LoadedFootprintIsThePartAndItsWorkAreaAtMostInitSize)
{
    auto f = image_file(3, 0x20); // init_size 0x400000
    image_layout l;
    const char* why = nullptr;
    ASSERT_EQ(image_check(f.data(), (uint32_t)f.size(), &l, &why), 0) << why;
    // The footprint is the smaller of init_size and the protected-mode part plus the work area,
    // which the last row shows to be 0x552640 - 0x452640 = 0x100000. For the small image 0x15920 +
    // 0x100000 exceeds 0x60000, so init_size wins.
    EXPECT_EQ(l.loaded_size, 0x200u + ENTRY_WORK_AREA);
    EXPECT_EQ(loaded_footprint(0x15920, 0x60000), 0x60000u) << "a small image: init_size";
    EXPECT_EQ(loaded_footprint(0x452640, 0x1136000), 0x552640u) << "a kernel of real size";
}

TEST(ImageTarget, RoundsUpAndKeepsTheFloor)
{
    struct Case { uint64_t load; uint32_t align; uint64_t target; };
    // The address is rounded up to the alignment and then raised to 0x1000000 if it is lower:
    // 0x100000 rounds to 0x200000 and ends at the floor. An aligned address stays, and one byte
    // more moves to the next multiple.
    const Case cases[] = {
        {0x1000000, 0x200000, 0x1000000},
        {0x100000, 0x200000, 0x1000000},
        {0x1000001, 0x200000, 0x1200000},
        {0x1000001, 0x1000, 0x1001000},
        {0xc0000000, 0x200000, 0xc0000000},
        {0, 0x200000, 0x1000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(image_target(c.load, c.align), c.target) << std::hex << c.load << " " << c.align;
}

// ---- the page ----------------------------------------------------------------

TEST(PageInit, CopiesExactlyTheHeader)
{
    std::vector<uint8_t> f(0x1000, 0xee); // sentinel and the bytes after the header all non-zero
    boot_params bp;
    // Filling the page first makes a byte that page_init leaves untouched show up, since 0x11 is
    // neither the 0xee of the file nor the 0 expected outside the header.
    std::memset(&bp, 0x11, sizeof bp);
    page_init(&bp, f.data());
    auto* p = reinterpret_cast<const uint8_t*>(&bp);
    for (uint32_t i = 0; i < sizeof bp; ++i) {
        bool in_header = i >= SETUP_HEADER_OFFSET && i < SETUP_HEADER_END;
        ASSERT_EQ(p[i], in_header ? 0xee : 0) << "page offset 0x" << std::hex << i;
    }
    EXPECT_EQ(bp.sentinel, 0);
}

TEST(PageStrayBytes, FillTheScrubbedRegionsOnly)
{
    std::vector<uint8_t> f(0x1000, 0);
    boot_params bp;
    page_init(&bp, f.data());
    // Values planted before the comparison copy is taken, so that a fill reaching beyond its
    // regions would overwrite something other than zero.
    bp.hdr.cmd_line_ptr = 0x12345;
    bp.e820_entries = 3;
    boot_params before = bp;
    page_add_stray_bytes(&bp);
    auto* q = reinterpret_cast<const uint8_t*>(&before);
    auto* p = reinterpret_cast<const uint8_t*>(&bp);
    auto in_region = [](uint32_t i) {
        for (const page_region& r : STRAY_REGIONS)
            if (i >= r.offset && i < r.offset + r.length)
                return true;
        return false;
    };
    for (uint32_t i = 0; i < sizeof bp; ++i) {
        if (i == offsetof(boot_params, sentinel) || i == offsetof(boot_params, sentinel) + 1) {
            EXPECT_EQ(p[i], 0xff);
        } else if (in_region(i)) {
            EXPECT_EQ(p[i], STRAY_BYTE) << "page offset 0x" << std::hex << i;
        } else {
            EXPECT_EQ(p[i], q[i]) << "page offset 0x" << std::hex << i;
        }
    }
    // The fields a careless loader leaves dirty, and those it still fills.
    EXPECT_NE(bp.ext_cmd_line_ptr, 0u);
    EXPECT_NE(bp.ext_ramdisk_image, 0u);
    EXPECT_NE(bp.ext_ramdisk_size, 0u);
    EXPECT_NE(bp.kbd_status, 0);
    EXPECT_EQ(bp.hdr.cmd_line_ptr, 0x12345u);
    EXPECT_EQ(bp.e820_entries, 3);
}

// ---- memory map ----------------------------------------------------------------

void add_mmap(std::vector<uint8_t>& m, uint64_t addr, uint64_t len, uint32_t type, uint32_t size = 20)
{
    // size counts the bytes after the size field itself, so a record takes size + 4 bytes, and a
    // size of 28 appends 8 zero bytes. It must be at least 20, as the subtraction below is
    // unsigned; the test of malformed maps therefore overwrites a finished record instead.
    multiboot_mmap_entry e{size, addr, len, type};
    const auto* b = reinterpret_cast<const uint8_t*>(&e);
    m.insert(m.end(), b, b + sizeof e);
    m.resize(m.size() + (size - 20), 0); // extra bytes a larger entry carries
}

TEST(MemoryMap, ConvertsEntriesInOrder)
{
    std::vector<uint8_t> m;
    add_mmap(m, 0, 0x9fc00, 1);
    add_mmap(m, 0x9fc00, 0x400, 2, 28); // a longer record: the next one follows its size
    add_mmap(m, 0x100000000ull, 0x40000000, 1);
    e820_entry out[8];
    ASSERT_EQ(e820_from_multiboot(m.data(), (uint32_t)m.size(), out, 8), 3);
    EXPECT_EQ(out[1].addr, 0x9fc00u);
    EXPECT_EQ(out[1].type, E820_RESERVED);
    EXPECT_EQ(out[2].addr, 0x100000000ull);
    EXPECT_EQ(out[2].size, 0x40000000u);
    // Room for two entries with three in the map is not an error: the conversion fills what fits
    // and returns 2.
    EXPECT_EQ(e820_from_multiboot(m.data(), (uint32_t)m.size(), out, 2), 2);
}

// ram_short=: usable RAM ends where the row says, whatever else the map holds.
TEST(MemoryMap, UsableRamEndsAt)
{
    const e820_entry map[] = {
        {0, 0x9fc00, E820_RAM}, {0xf0000, 0x10000, E820_RESERVED}, {0x100000, 0xfee0000, E820_RAM},
        {0xfffc0000, 0x40000, E820_RESERVED}, {0x100000000ull, 0x40000000, E820_RAM},
    };
    struct Case {
        uint64_t end;
        std::vector<std::pair<uint64_t, uint64_t>> want; // (addr, size) of what is left, in order
    };
    // RAM is cut at the byte, without page rounding: 0x1048800 - 0x100000 leaves 0xf48800. The RAM
    // block at 4 GiB disappears in the first three rows, while reserved entries above the end
    // stay. 0x140000000 is exactly where the last block ends.
    const Case cases[] = {
        {0x1049000, {{0, 0x9fc00}, {0xf0000, 0x10000}, {0x100000, 0xf49000}, {0xfffc0000, 0x40000}}},
        {0x1048800, {{0, 0x9fc00}, {0xf0000, 0x10000}, {0x100000, 0xf48800}, {0xfffc0000, 0x40000}}},
        {0x100000, {{0, 0x9fc00}, {0xf0000, 0x10000}, {0xfffc0000, 0x40000}}}, // an entry starting there goes
        {0x140000000ull, {{0, 0x9fc00}, {0xf0000, 0x10000}, {0x100000, 0xfee0000}, {0xfffc0000, 0x40000},
                          {0x100000000ull, 0x40000000}}},                       // nothing to cut
    };
    for (const Case& c : cases) {
        // The function edits the array in place and returns the new count, so each row works on
        // its own copy of map.
        e820_entry m[5];
        std::memcpy(m, map, sizeof map);
        int n = e820_end_ram_at(m, 5, c.end);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (int i = 0; i < n; ++i)
            got.push_back({(uint64_t)m[i].addr, (uint64_t)m[i].size});
        EXPECT_EQ(got, c.want) << std::hex << c.end;
    }
    loader_options o;
    const char* bad = nullptr;
    // An end of 0 is a real value, which is why has_ram_short exists beside the number.
    ASSERT_EQ(parse_loader_options("ram_short=0", &o, &bad), 0);
    EXPECT_TRUE(o.has_ram_short);
    EXPECT_EQ(o.ram_short, 0u);
    ASSERT_EQ(parse_loader_options("ram_short=0x800", &o, &bad), 0);
    EXPECT_EQ(o.ram_short, 0x800u);
    EXPECT_EQ(parse_loader_options("ram_short=", &o, &bad), -1);
}

TEST(MemoryMap, RefusesMalformedMaps)
{
    std::vector<uint8_t> m;
    add_mmap(m, 0, 0x9fc00, 1);
    e820_entry out[8];
    EXPECT_EQ(e820_from_multiboot(m.data(), (uint32_t)m.size() - 1, out, 8), -1); // cut short
    // m[0] is the low byte of the little-endian size field, so the two writes turn 20 into 200 and
    // then into 8 and leave the rest of the record alone.
    m[0] = 200;                                                                   // size beyond the map
    EXPECT_EQ(e820_from_multiboot(m.data(), (uint32_t)m.size(), out, 8), -1);
    m[0] = 8;                                                                     // too small to hold an entry
    EXPECT_EQ(e820_from_multiboot(m.data(), (uint32_t)m.size(), out, 8), -1);
}

} // namespace
