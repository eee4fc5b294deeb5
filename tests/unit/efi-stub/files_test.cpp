// "efi=" options and the "initrd=" files: names, chunked reads into one
// block, and what every failure leaves behind.
#include <functional>

#include "support.h"

namespace {

// The highest address below 2 GiB. The test region ends at 0x14000000, well under it, so the
// region's end is what limits placement by default.
constexpr uint64_t LOW_CEILING = 0x7fffffff;
constexpr uint64_t REGION = 0x10000000; // 64 MiB of conventional memory the host backs

class Files : public EfiTest {
protected:
    Files()
    {
        fill();
        fw.map = {conventional(REGION, 64 * MiB)};
    }
    // Results land in address and size; tests that need another firmware for each case make the
    // full call themselves.
    efi_status_t load(const char* cmdline, uint64_t ceiling = LOW_CEILING)
    {
        return efi_load_cmdline_files(st(), &fw.loaded_image, cmdline, "initrd=", ceiling, &address, &size);
    }
    // Reads the loaded block through its physical address, which works only because the host
    // really maps that memory.
    static std::vector<uint8_t> at(uint64_t a, uint64_t n)
    {
        const uint8_t* p = (const uint8_t*)(uintptr_t)a;
        return std::vector<uint8_t>(p, p + n);
    }
    // Neither starts at 0, so a test that finds 0 knows the loader wrote it.
    uint64_t address = 1, size = 1;
};

TEST_F(Files, StubOptions)
{
    // Items are separated by commas, not spaces: "efi=old efi=nochunk" has no comma after "old",
    // so nothing more is looked at and the chunk size stays. A match must begin an item, which is
    // why "xnochunk" fails.
    struct Case {
        const char* cmdline;
        uint64_t chunk;
    } cases[] = {
        {"", 0x100000},
        {"quiet", 0x100000},
        {"efi=nochunk", ~0ull},
        {"efi=old quiet,nochunk", ~0ull}, // the list runs to the end of the line
        {"efi=nochunkier", ~0ull},        // a prefix match
        {"efi=old,nochunk", ~0ull},
        {"efi=old", 0x100000},
        {"efi=xnochunk", 0x100000},
        {"efi=old efi=nochunk", 0x100000}, // only the first "efi=" starts the list
        {"noefi=nochunk", ~0ull},          // a plain substring search
        {"efi=", 0x100000},
    };
    for (const Case& c : cases) {
        // The chunk size is global and the parser leaves it alone when nothing matches, so it must
        // be reset or one case would leak into the next.
        efi_file_chunk_size = 0x100000;
        EXPECT_EQ(efi_parse_stub_options(c.cmdline), EFI_SUCCESS);
        EXPECT_EQ(efi_file_chunk_size, c.chunk) << c.cmdline;
    }
}

TEST_F(Files, NoNameTouchesNothing)
{
    // A null command line counts as one without names and succeeds, just like the empty one.
    for (const char* cmdline : {"quiet console=ttyS0", "", (const char*)nullptr}) {
        address = size = 1;
        EXPECT_EQ(load(cmdline), EFI_SUCCESS);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(fw.calls.empty()) << "not even the volume is opened";
    // A missing result pointer is refused before any firmware call, even though the line does name
    // a file.
    EXPECT_EQ(efi_load_cmdline_files(st(), &fw.loaded_image, "initrd=a", "initrd=", LOW_CEILING, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(Files, TwoFilesLandBackToBackInOneHighBlock)
{
    // Neither length is a multiple of the page size, so the second file has to start in the middle
    // of a page.
    std::vector<uint8_t> a = pattern(5000, 1), b = pattern(3 * MiB + 17, 2);
    fw.files["a.img"].bytes = a;
    fw.files["b.img"].bytes = b;
    ASSERT_EQ(load("initrd=a.img quiet initrd=b.img"), EFI_SUCCESS) << console();
    uint64_t total = a.size() + b.size();
    EXPECT_EQ(size, total);
    // The total is 0x301399 bytes. Counting down from 0x14000000 gives 0x13cfec67, which rounds
    // down to the page at 0x13cfe000.
    EXPECT_EQ(address, (REGION + 64 * MiB - total) & ~0xfffull) << "as high as fits below the region's end";
    EXPECT_EQ(at(address, a.size()), a);
    EXPECT_EQ(at(address + a.size(), b.size()), b) << "the second file follows the first with no gap";
    EXPECT_EQ(fw.count("OpenVolume"), 1u);
    EXPECT_LT(fw.index_of("Open a.img"), fw.index_of("Open b.img"));
    EXPECT_EQ(fw.open_files(), 0) << "every file and the root directory are closed";
    EXPECT_TRUE(fw.pools.empty()) << "the records go back";
    // On success the block stays allocated and belongs to the caller; only the bookkeeping is
    // released.
    ASSERT_NE(fw.block_at(address), nullptr);
    EXPECT_EQ(console(), "");
}

TEST_F(Files, NamesAreUtf8WithSlashesTurnedToBackslashes)
{
    // Leading slashes and backslashes are dropped, and a space or newline ends the name. Each byte
    // that is not part of valid UTF-8 becomes its own U+FFFD, seen here as ef bf bd: the two bytes
    // c0 af give two of them. In "\xe9t\xe9" the t survives, because only the bad byte before it
    // is consumed.
    struct Case {
        const char* cmdline;
        std::string opened; // UTF-8 of the UTF-16 name the firmware got
    } cases[] = {
        {"initrd=//\\\\dir/sub/file.img", "dir\\sub\\file.img"},
        {"xinitrd=a.img", "a.img"},
        {"initrd= quiet", ""},
        {"initrd=a\nb", "a"},
        {"initrd=caf\xc3\xa9.img", "caf\xc3\xa9.img"},
        {"initrd=\xe2\x82\xac", "\xe2\x82\xac"},
        {"initrd=\xf0\x9f\x98\x80.img", "\xf0\x9f\x98\x80.img"}, // a surrogate pair in UTF-16
        {"initrd=\xe9t\xe9", "\xef\xbf\xbdt\xef\xbf\xbd"},        // Latin-1, not UTF-8
        {"initrd=a\xffz", "a\xef\xbf\xbdz"},
        {"initrd=\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},         // an overlong slash
        {"initrd=\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // an encoded surrogate
        {"initrd=\xed\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // the last low surrogate
        {"initrd=\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a 3-byte overlong slash
        {"initrd=\xe0\x9f\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // U+07FF in 3 bytes
        {"initrd=\xf0\x80\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // 4-byte slash
        {"initrd=\xf0\x8f\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // U+FFFF in 4
        {"initrd=\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},         // cut short by the end
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = {conventional(REGION, 64 * MiB)};
        // The file exists only under the expected name, so a name converted in another way is not
        // found and the load fails.
        f.files[c.opened].bytes = pattern(10, 3);
        EXPECT_EQ(efi_load_cmdline_files(st(), &f.loaded_image, c.cmdline, "initrd=", LOW_CEILING, &address, &size),
                  EFI_SUCCESS)
            << c.cmdline << ": " << f.console_text();
        EXPECT_EQ(f.matching("Open "), std::vector<std::string>{"Open " + c.opened}) << c.cmdline;
        EXPECT_EQ(size, 10u) << c.cmdline;
    }
}

TEST_F(Files, LongNamesAreCutAt255UnitsAndTheSearchGoesOnInsideThem)
{
    // The longest name that is kept, counted in UTF-16 units rather than bytes.
    std::string a255(255, 'a');
    struct Case {
        std::string cmdline;
        std::vector<std::string> opened;
    } cases[] = {
        {"initrd=" + std::string(300, 'a'), {a255}},
        // A character that needs two units does not fit in the last one.
        {"initrd=" + std::string(254, 'a') + "\xf0\x9f\x98\x80", {std::string(254, 'a')}},
        // Two names counted; the cut one hides a third prefix, which is
        // taken as the second name, and the last is never reached.
        {"initrd=" + a255 + "initrd=b initrd=c", {a255, "b"}},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = {conventional(REGION, 64 * MiB)};
        for (const std::string& name : c.opened)
            f.files[name].bytes = pattern(100, 4);
        // Present in every case although no case expects it, so opening it by mistake would
        // succeed and show up as an extra Open and 100 more bytes.
        f.files["c"].bytes = pattern(100, 5);
        EXPECT_EQ(efi_load_cmdline_files(st(), &f.loaded_image, c.cmdline.c_str(), "initrd=", LOW_CEILING, &address,
                                         &size),
                  EFI_SUCCESS)
            << f.console_text();
        std::vector<std::string> expected;
        for (const std::string& name : c.opened)
            expected.push_back("Open " + name);
        EXPECT_EQ(f.matching("Open "), expected);
        // Each expected file holds 100 bytes, so the last case must give 200.
        EXPECT_EQ(size, 100 * c.opened.size());
    }
}

TEST_F(Files, ReadsComeInChunksUnlessNochunk)
{
    // 2621440 bytes, which is two pieces of 1048576 and a last one of 524288.
    const uint64_t n = 2 * MiB + 512 * KiB;
    std::vector<uint8_t> bytes = pattern(n, 6);
    struct Case {
        const char* what;
        const char* options;
        // An upper limit on what one read returns. With 1000000 the first two requests still ask
        // for 1048576, but 1621440 and then 621440 bytes remain, so the third asks for exactly
        // 621440.
        uint64_t deliver_at_most;
        std::vector<std::string> reads;
    } cases[] = {
        {"1 MiB pieces", "", ~0ull, {"Read big 1048576", "Read big 1048576", "Read big 524288"}},
        {"one request after efi=nochunk", "efi=nochunk", ~0ull, {"Read big 2621440"}},
        {"short reads go on where they stopped", "", 1000000,
         {"Read big 1048576", "Read big 1048576", "Read big 621440"}},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = {conventional(REGION, 64 * MiB)};
        f.files["big"].bytes = bytes;
        f.files["big"].deliver_at_most = c.deliver_at_most;
        // Reset before the options are parsed, since efi=nochunk from the case before would
        // otherwise still apply.
        efi_file_chunk_size = 0x100000;
        efi_parse_stub_options(c.options);
        ASSERT_EQ(efi_load_cmdline_files(st(), &f.loaded_image, "initrd=big", "initrd=", LOW_CEILING, &address, &size),
                  EFI_SUCCESS)
            << c.what;
        EXPECT_EQ(f.matching("Read "), c.reads) << c.what;
        // Comparing the whole content shows that each piece was placed right after the bytes
        // actually received, not after those requested.
        EXPECT_EQ(at(address, n), bytes) << c.what;
    }
}

TEST_F(Files, EveryFailureClosesWhatItOpenedAndFreesWhatItTook)
{
    // Each script breaks one thing in a firmware that otherwise holds two good files. Call numbers
    // count from 1: the first AllocatePool is for the record array, the second for the first
    // file's information.
    struct Case {
        const char* what;
        const char* cmdline;
        std::function<void(FakeFirmware&)> script;
        std::string message;
        efi_status_t status;
    } cases[] = {
        {"the record array", "initrd=a.img", [](FakeFirmware& f) { f.fail_nth("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         "EFI stub: ERROR: Failed to alloc mem for file handle list\r\n", EFI_OUT_OF_RESOURCES},
        {"no file system on the image's device", "initrd=a.img",
         [](FakeFirmware& f) { f.uninstall(f.device_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID); },
         "Failed to handle fs_proto\r\n", EFI_UNSUPPORTED},
        {"the volume does not open", "initrd=a.img",
         [](FakeFirmware& f) { f.file_system.open_volume_status = EFI_DEVICE_ERROR; }, "Failed to open volume\r\n",
         EFI_DEVICE_ERROR},
        {"the second file is missing", "initrd=a.img initrd=missing.img", [](FakeFirmware&) {},
         "Failed to open file: missing.img\r\n", EFI_NOT_FOUND},
        {"the size query fails", "initrd=a.img",
         [](FakeFirmware& f) { f.files["a.img"].size_query_status = EFI_DEVICE_ERROR; },
         "Failed to get file info size\r\n", EFI_DEVICE_ERROR},
        {"the size query answers success, giving no size", "initrd=a.img",
         [](FakeFirmware& f) { f.files["a.img"].size_query_status = EFI_SUCCESS; },
         "Failed to get file info size\r\n", EFI_DEVICE_ERROR},
        {"no pool for the information", "initrd=a.img",
         [](FakeFirmware& f) { f.fail_nth("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
         "Failed to alloc mem for file info\r\n", EFI_OUT_OF_RESOURCES},
        {"the information does not come", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) { f.files["b.img"].info_status = EFI_DEVICE_ERROR; }, "Failed to get initrd info\r\n",
         EFI_DEVICE_ERROR},
        {"the information never fits", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) { f.fail_nth("GetInfo b.img", 0, EFI_BUFFER_TOO_SMALL); }, "Failed to get initrd info\r\n",
         EFI_BUFFER_TOO_SMALL},
        {"no room below the ceiling", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) { f.files["b.img"].file_size = 64 * MiB; },
         "EFI stub: ERROR: Failed to alloc highmem for files\r\n", EFI_NOT_FOUND},
        {"sizes that add up past 2^64", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) {
             // The two sizes sum to 2^64, which wraps to 0 in 64 bits. The loader must report
             // failure rather than allocate a block for the wrapped total.
             f.files["a.img"].file_size = 1ull << 63;
             f.files["b.img"].file_size = 1ull << 63;
         },
         "EFI stub: ERROR: Failed to alloc highmem for files\r\n", EFI_NOT_FOUND},
        {"the first read of the second file fails", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) { f.files["b.img"].fail_read = 1; }, "EFI stub: ERROR: Failed to read file\r\n",
         EFI_DEVICE_ERROR},
        {"a read reports more than it was asked", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) { f.files["a.img"].overlong_read = 1; }, "EFI stub: ERROR: Failed to read file\r\n",
         EFI_DEVICE_ERROR},
        {"a read reports nothing before the end", "initrd=a.img initrd=b.img",
         [](FakeFirmware& f) {
             // At 1000 bytes a read, two reads bring 2000 of the 9000 bytes and the third brings
             // none. The loader has to stop there with an error, as asking again might never end.
             f.files["b.img"].deliver_at_most = 1000;
             f.files["b.img"].zero_read = 3;
         },
         "EFI stub: ERROR: Failed to read file\r\n", EFI_END_OF_FILE},
    };
    for (const Case& c : cases) {
        FakeFirmware f;
        fill(f);
        f.map = {conventional(REGION, 64 * MiB)};
        f.files["a.img"].bytes = pattern(5000, 7);
        f.files["b.img"].bytes = pattern(9000, 8);
        c.script(f);
        // Non-zero values left from before must be cleared on failure too, so that the caller
        // never sees an address whose block was freed.
        address = size = 1;
        EXPECT_EQ(efi_load_cmdline_files(st(), &f.loaded_image, c.cmdline, "initrd=", LOW_CEILING, &address, &size),
                  c.status)
            << c.what;
        EXPECT_EQ(f.console_text(), c.message) << c.what;
        EXPECT_EQ(address, 0u) << c.what;
        EXPECT_EQ(size, 0u) << c.what;
        EXPECT_EQ(f.open_files(), 0) << c.what << ": files and root directory closed";
        EXPECT_TRUE(f.pools.empty()) << c.what << ": records and information freed";
        EXPECT_TRUE(f.page_blocks.empty()) << c.what << ": the block freed";
        // A failure in the second file can come after the first was already closed; the cleanup
        // must not close that one again.
        EXPECT_LE(f.count("Close a.img"), 1u) << c.what;
    }
}

TEST_F(Files, InformationIsAskedForAgainWithTheSizeTheFirmwareReports)
{
    fw.files["a.img"].bytes = pattern(4000, 9);
    // Three answers in a row say the buffer is too small, so a single retry is not enough.
    fw.files["a.img"].info_too_small = 3;
    ASSERT_EQ(load("initrd=a.img"), EFI_SUCCESS) << console();
    EXPECT_EQ(size, 4000u);
    EXPECT_EQ(fw.count("GetInfo"), 5u) << "the size query, three short buffers, the answer";
    // Every outgrown buffer has to be freed before a larger one replaces it, as well as the last
    // one.
    EXPECT_TRUE(fw.pools.empty());
}

TEST_F(Files, AnInformationSizeBelowTheRecordStillLeavesRoomForFileSize)
{
    // A firmware that reports 4 bytes: FileSize lies at offset 8, so the
    // buffer is made large enough to hold it.
    fw.files["a.img"].bytes = pattern(3000, 10);
    fw.files["a.img"].info_size = 4;
    ASSERT_EQ(load("initrd=a.img"), EFI_SUCCESS) << console();
    // The log entry carries the requested size, so a buffer of only the reported 4 bytes would not
    // be counted here.
    EXPECT_EQ(fw.count("AllocatePool " + std::to_string(sizeof(efi_file_info))), 1u);
    EXPECT_EQ(size, 3000u);
}

} // namespace
