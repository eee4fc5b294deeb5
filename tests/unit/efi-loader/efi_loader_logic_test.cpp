// The EFI test loader decides what its boot rows exercise: a misread option
// or a fragmenting run in the wrong place would make a row pass for the
// wrong reason.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "plan.h"

namespace {

TEST(EfiLoaderOptions, WordsSetTheirFields)
{
    struct Case {
        const char* text;
        std::string image;
        uint32_t fragment, setup_data;
        bool pref_taken;
        std::string cmdline;
    } cases[] = {
        {"", "ovrin.img", 0, 2, false, ""},
        {"fs0:\\efiloader.efi", "ovrin.img", 0, 2, false, ""},  // the shell's argv[0]
        {"FS0:\\EFILOADER.EFI fragment pref_taken setupdata=3 image=boot\\other.img -- a=1 b  c  ",
         "boot\\other.img", 100, 3, true, "a=1 b  c"},
        {"fragment=0x20 setupdata=0", "ovrin.img", 32, 0, false, ""},
        {"-- fragment pref_taken", "ovrin.img", 0, 2, false, "fragment pref_taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        efiloader_options o;
        const char* bad = nullptr;
        ASSERT_EQ(parse_efiloader_options(c.text, &o, &bad), 0) << bad;
        EXPECT_EQ(std::string(o.image, o.image_len), c.image);
        EXPECT_EQ(o.fragment_pages, c.fragment);
        EXPECT_EQ(o.setup_data, c.setup_data);
        EXPECT_EQ(o.pref_taken, c.pref_taken);
        EXPECT_EQ(std::string(o.cmdline, o.cmdline_len), c.cmdline);
    }
}

TEST(EfiLoaderOptions, RefusesWhatItDoesNotKnow)
{
    const struct {
        const char* text;
        const char* bad;
    } cases[] = {
        {"fragment=0", "fragment=0"},          {"fragment=4097", "fragment=4097"},
        {"fragment=12x", "fragment=12x"},      {"setupdata=33", "setupdata=33"},
        {"image=", "image="},                  {"pref_taken=1", "pref_taken=1"},
        {"fragment other.efi", "other.efi"},   // only a first word is the loader's name
        {"nokaslr -- x", "nokaslr -- x"},       // image options belong after "--"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        efiloader_options o;
        const char* bad = nullptr;
        ASSERT_EQ(parse_efiloader_options(c.text, &o, &bad), -1);
        EXPECT_EQ(std::string(bad), c.bad);
    }
}

TEST(EfiLoaderOptions, LoadOptionsBecomeAscii)
{
    const uint16_t units[] = {'f', 's', 0xe9, '\t', 'x', 0x1, 0, 'y'};
    char out[16];
    EXPECT_EQ(load_options_ascii(units, sizeof units, out, sizeof out), 6);
    EXPECT_STREQ(out, "fs? x?");  // stops at the zero unit
    EXPECT_EQ(load_options_ascii(units, 5, out, sizeof out), 2);  // an odd last byte is ignored
    EXPECT_STREQ(out, "fs");
    EXPECT_EQ(load_options_ascii(nullptr, 8, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(load_options_ascii(units, sizeof units, out, 6), -1);  // 6 characters and the NUL do not fit in 6
    EXPECT_EQ(std::strlen(out), 5u);
}

// A firmware memory map with a descriptor stride larger than the record.
std::vector<uint8_t> map_of(const std::vector<std::array<uint64_t, 3>>& descs, size_t stride = 48)
{
    std::vector<uint8_t> m(descs.size() * stride, 0xee);
    for (size_t i = 0; i < descs.size(); ++i) {
        uint8_t* d = &m[i * stride];
        const uint32_t type = uint32_t(descs[i][0]);
        std::memcpy(d, &type, 4);
        std::memcpy(d + 8, &descs[i][1], 8);
        std::memcpy(d + 24, &descs[i][2], 8);
    }
    return m;
}

TEST(EfiLoaderPlan, FragmentRunIsTheHighestFreeFit)
{
    constexpr uint64_t P = 4096, MiB = 1 << 20;
    const auto m = map_of({
        {7, 0x1000, 0x9f},               // below the floor
        {4, 0x100000, 0x1000},           // boot-services data: not free
        {7, 0x1500000, 0x2000},          // 21 MiB .. 53 MiB
        {7, 0x8000000, 0x10},            // too small for 32 pages
        {7, 0xc000000, 0x100},           // 192 MiB .. +1 MiB
        {7, 0x100000000, 0x10000},       // above the ceiling
    });
    const struct {
        const char* what;
        uint64_t pages, avoid, avoid_end, want;
    } cases[] = {
        {"top of the highest region below the ceiling", 32, 0, 0, 0xc100000 - 32 * P},
        {"a run that only a lower region holds", 0x200, 0, 0, 0x3500000 - 0x200 * P},
        {"the avoided block pushes it below itself", 0x200, 0x3000000, 0x4000000, 0x3000000 - 0x200 * P},
        {"nothing fits below the avoided block", 0x200, 0x1600000, 0x4000000, 0},
        {"too large for any region", 0x3000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pick_free_run(m.data(), m.size(), 48, c.pages, MiB, 1ull << 32, c.avoid, c.avoid_end), c.want);
    }
}

} // namespace
