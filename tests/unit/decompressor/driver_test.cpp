// decompress_kernel's sequence, the page scrub and the address checks.
#include <gtest/gtest.h>

#include <string.h>

#include "support.h"

namespace {

// The virtual address that corresponds to the physical link address 0x1000000; the two move by the
// same amount when the kernel is relocated.
constexpr uint64_t KERNEL_VIRT = 0xffffffff81000000ull;

// A kernel payload: an ELF file whose one PT_LOAD segment (at file offset
// 0x1000) goes to the link address, with a 32-bit and a 64-bit field that
// name kernel addresses, followed by the three relocation lists.
std::vector<uint8_t> kernel_payload()
{
    std::vector<uint8_t> f(0x3000, 0);
    memcpy(f.data(), "\x7f" "ELF", 4);
    uint64_t phoff = 64, offset = 0x1000, paddr = 0x1000000, filesz = 0x1000;
    uint16_t phnum = 1;
    uint32_t load = 1;
    // Only the ELF fields the placement uses are filled in: the table's offset and entry count in
    // the header, then type, file offset, physical address and file size in the entry at byte 64.
    memcpy(&f[0x20], &phoff, 8);
    memcpy(&f[0x38], &phnum, 2);
    memcpy(&f[64], &load, 4);
    memcpy(&f[64 + 8], &offset, 8);
    memcpy(&f[64 + 0x18], &paddr, 8);
    memcpy(&f[64 + 0x20], &filesz, 8);
    uint32_t field32 = 0x81000800;
    uint64_t field64 = KERNEL_VIRT + 0x900;
    memcpy(&f[0x1000 + 0x10], &field32, 4);
    memcpy(&f[0x1000 + 0x20], &field64, 8);
    // The lists are consumed from the end of the file backwards, each closed by a zero: first the
    // 32-bit field at +0x10, then an empty list, then the 64-bit field at +0x20. Entries are the
    // low 32 bits of a virtual address, so the second one is stored as 0x81000020.
    uint32_t lists[] = {0, (uint32_t)(KERNEL_VIRT + 0x20), 0, 0, (uint32_t)(KERNEL_VIRT + 0x10)};
    f.resize(f.size() + sizeof lists);
    memcpy(f.data() + f.size() - sizeof lists, lists, sizeof lists);
    return f;
}

struct Boot {
    boot_params page{};
    // The heap's address is held against the 2^46 limit: keep it low.
    test::LowMemory heap{0x5000000, BOOT_HEAP_SIZE};
    std::vector<uint8_t> payload = kernel_payload();
    std::vector<uint8_t> member = test::gzip(payload);
    uint64_t result = 0;
    uint64_t chosen = 0; // what the randomiser answers; 0: the default output

    // Runs the whole sequence and returns the fatal message, or an empty string if
    // decompress_kernel returned. result is meaningful only in the second case. It may be called
    // repeatedly on one Boot, since the heap is reset first and the randomiser's answer is cleared
    // afterwards.
    std::string run(uint64_t output, uint64_t run_size = 0x2000000, uint8_t* heap_at = nullptr)
    {
        heap_reset();
        test::chosen_address = chosen;
        std::string message = test::fatal_message([&] {
            // The output length passed is the payload's full size, relocation lists included.
            // run_size is only a number here, so the mapped output can be far smaller than it.
            result = decompress_kernel(&page, heap_at ? heap_at : heap.base(), member.data(), member.size(),
                                       output, payload.size(), run_size);
        });
        test::chosen_address = 0;
        return message;
    }
};

// Reads straight from the numeric address, so the memory there must still be mapped by a LowMemory
// in the calling test.
uint32_t get32(uint64_t address)
{
    uint32_t v;
    memcpy(&v, (void*)address, 4);
    return v;
}

uint64_t get64(uint64_t address)
{
    uint64_t v;
    memcpy(&v, (void*)address, 8);
    return v;
}

TEST(DecompressKernel, DefaultOutputIsEnteredUnrelocated)
{
    // 0x10000 bytes hold the payload of 0x3014 bytes. The address differs from the link address on
    // purpose: the fields must stay unchanged because the randomiser returned the default, not
    // because the distance is zero.
    test::LowMemory out(0x1200000, 0x10000);
    ASSERT_TRUE(out.ok());
    Boot boot;
    boot.page.hdr.loadflags = LOADED_HIGH | KASLR_FLAG | CAN_USE_HEAP;
    ASSERT_EQ(boot.run(out.address()), "");
    EXPECT_EQ(boot.result, out.address());
    EXPECT_EQ(test::console, "early console in decompress_kernel\n"
                             "\nDecompressing Ovrin... Parsing ELF... done.\nBooting the kernel.\n");
    EXPECT_EQ(test::calls, (std::vector<std::string>{"console_screen_setup", "boot_console_init"}));
    // KASLR_FLAG is cleared when the kernel was not moved, while the other load flags set above
    // are kept.
    EXPECT_EQ(boot.page.hdr.loadflags, LOADED_HIGH | CAN_USE_HEAP);
    EXPECT_EQ(boot_params_ptr, &boot.page);
    EXPECT_EQ(boot_heap_start, boot.heap.base());
    EXPECT_EQ(boot_heap_end, boot.heap.base() + BOOT_HEAP_SIZE);
    // The segment is at the output's first byte with its link-time values.
    EXPECT_EQ(get32(out.address() + 0x10), 0x81000800u);
    EXPECT_EQ(get64(out.address() + 0x20), KERNEL_VIRT + 0x900);
}

TEST(DecompressKernel, ARandomisedOutputIsRelocated)
{
    test::LowMemory out(0x3000000, 0x10000);
    ASSERT_TRUE(out.ok());
    Boot boot;
    // The distance is 0x3000000 - 0x1000000 = 0x2000000, so 0x81000800 becomes 0x83000800 and the
    // 64-bit field grows by the same amount. The default output is not mapped; only the chosen
    // address may be written.
    boot.chosen = 0x3000000;
    ASSERT_EQ(boot.run(0x1000000), "");
    EXPECT_EQ(boot.result, 0x3000000u);
    EXPECT_EQ(test::console, "early console in decompress_kernel\n\nDecompressing Ovrin... Parsing ELF... "
                             "Performing relocations... done.\nBooting the kernel.\n");
    EXPECT_EQ(get32(0x3000000 + 0x10), 0x83000800u);
    EXPECT_EQ(get64(0x3000000 + 0x20), KERNEL_VIRT + 0x2000900);
    EXPECT_EQ(test::chosen_default, 0x1000000u);
}

TEST(DecompressKernel, TheRandomiserGetsTheLargerOfRunSizeAndOutputLength)
{
    test::LowMemory out(0x1200000, 0x10000);
    ASSERT_TRUE(out.ok());
    Boot boot;
    // 0xe21000 exceeds the payload's 0x3014 bytes, so the run size is passed on. With a run size
    // of 16 the output length wins, since the unpacked file needs that much room before its
    // segments are moved.
    ASSERT_EQ(boot.run(out.address(), 0xe21000), "");
    EXPECT_EQ(test::chosen_image_size, 0xe21000u);
    ASSERT_EQ(boot.run(out.address(), 16), "");
    EXPECT_EQ(test::chosen_image_size, boot.payload.size());
}

TEST(DecompressKernel, RefusesAddressesTheKernelCannotRunFrom)
{
    Boot boot;
    // 0x1100000 is a multiple of 1 MiB but not of 2 MiB, whereas the addresses accepted in the
    // other tests are all multiples of 2 MiB.
    boot.chosen = 0x1100000;
    EXPECT_EQ(boot.run(0x1000000), "Destination address inappropriately aligned");
    boot.chosen = 0;
    EXPECT_EQ(boot.run(0), "Out of memory while allocating output buffer");
    // Only the heap's address is held against the limit.
    EXPECT_EQ(boot.run(0x1000000, 0x2000000, (uint8_t*)0x400000000000), "Destination address too large");
    // The refusal has to come before unpacking starts, as the output at 0x1000000 is not mapped in
    // this test.
    EXPECT_EQ(test::console.find("Decompressing"), std::string::npos);
}

TEST(DecompressKernel, ScrubsOnlyAPageWithItsSentinelSet)
{
    test::LowMemory out(0x1200000, 0x10000);
    ASSERT_TRUE(out.ok());
    for (uint8_t sentinel : {0, 0xff}) {
        Boot boot;
        memset(&boot.page, 0xa5, sizeof boot.page);
        // Set after the fill, which would overwrite it, and before the snapshot, so before holds
        // exactly what decompress_kernel is given.
        boot.page.sentinel = sentinel;
        boot.page.hdr.loadflags = 0xff;
        boot.page.screen_info.orig_video_mode = 3;
        uint8_t before[BOOT_PARAMS_SIZE];
        memcpy(before, &boot.page, sizeof before);
        ASSERT_EQ(boot.run(out.address()), "");
        const uint8_t* after = (const uint8_t*)&boot.page;
        for (uint32_t o = 0; o < BOOT_PARAMS_SIZE; o++) {
            // The sentinel byte lies inside the second range, so a scrubbed page has its sentinel
            // cleared too and would not be scrubbed again.
            bool scrubbed = sentinel && ((o >= 0x0c0 && o < 0x1c0) || (o >= 0x1eb && o < 0x1f1) ||
                                         (o >= 0x268 && o < 0x290) || (o >= 0xcd0 && o < 0xd00) || o >= 0xeec);
            uint8_t expected = scrubbed ? 0 : before[o];
            // This is the loadflags byte. It lies outside the scrubbed ranges but loses KASLR_FLAG
            // for both sentinel values, because the kernel stays at its default address.
            if (o == 0x211)
                expected = 0xff & ~KASLR_FLAG;
            ASSERT_EQ(after[o], expected) << "sentinel " << +sentinel << " offset 0x" << std::hex << o;
        }
    }
}

TEST(BootParamsScrub, ClearsTheFiveRegionsAndNothingElse)
{
    boot_params page;
    memset(&page, 0x77, sizeof page);
    boot_params_scrub(&page);
    const uint8_t* b = (const uint8_t*)&page;
    uint32_t zeros = 0;
    for (uint32_t o = 0; o < BOOT_PARAMS_SIZE; o++)
        zeros += b[o] == 0;
    // The page was filled with 0x77, so each zero byte was cleared by the call. The total is 256 +
    // 6 + 40 + 48 + 276 = 626 bytes.
    EXPECT_EQ(zeros, 0x100u + 6 + 0x28 + 0x30 + 0x114);
    EXPECT_EQ(page.sentinel, 0);
    EXPECT_EQ(page.kbd_status, 0);
    EXPECT_EQ(page.ext_ramdisk_image, 0u);
    EXPECT_EQ(page.edid_info[127], 0);
    // These fields border the cleared regions; with the right total, they show that no region is
    // shifted or spills over an edge.
    EXPECT_EQ(page.efi_info.efi_loader_signature, 0x77777777u);
    EXPECT_EQ(page.hdr.setup_sects, 0x77);
    EXPECT_EQ(page.edd_mbr_sig_buffer[0], 0x77777777u);
    EXPECT_EQ(page.e820_map[127].type, 0x77777777u);
    EXPECT_EQ(page.eddbuf[6 * 82 - 1], 0x77);
    EXPECT_EQ(page.pad9[0], 0);
}

TEST(FatalError, FramesTheMessageAndHalts)
{
    EXPECT_EQ(test::fatal_message([] { fatal_error("x"); }), "x");
    EXPECT_EQ(test::console, "\n\nx\n\n -- System halted");
}

} // namespace
