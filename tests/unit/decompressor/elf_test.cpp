// ELF placement: PT_LOAD segments move to output + (p_paddr - 16 MiB) in
// table order; everything else stays where it is.
#include <gtest/gtest.h>

#include <string.h>

#include "support.h"

namespace {

struct Segment {
    uint32_t type;
    uint64_t offset, paddr, filesz;
};

// An ELF file of `size` bytes: header, program headers at phoff, and each
// segment's file bytes filled with a pattern of its index.
std::vector<uint8_t> elf_file(size_t size, const std::vector<Segment>& segments, uint64_t phoff = 64)
{
    std::vector<uint8_t> f(size, 0);
    memcpy(f.data(), "\x7f" "ELF", 4);
    f[4] = 2; // the class is not looked at, but keep the file honest
    uint16_t phnum = (uint16_t)segments.size();
    memcpy(&f[0x20], &phoff, 8);
    memcpy(&f[0x38], &phnum, 2);
    for (size_t i = 0; i < segments.size(); i++) {
        uint8_t* ph = &f[phoff + i * 56];
        memcpy(ph + 0x00, &segments[i].type, 4);
        memcpy(ph + 0x08, &segments[i].offset, 8);
        memcpy(ph + 0x18, &segments[i].paddr, 8);
        memcpy(ph + 0x20, &segments[i].filesz, 8);
        for (uint64_t b = 0; b < segments[i].filesz && segments[i].offset + b < size; b++)
            f[segments[i].offset + b] = (uint8_t)(0x10 * (i + 1) + b % 7);
    }
    return f;
}

TEST(ElfPlace, MovesLoadSegmentsDownInTableOrderAndIgnoresOthers)
{
    // The shape of the real kernel: four PT_LOAD segments from 2 MiB steps of
    // the file to their link addresses, and a PT_NOTE.
    const std::vector<Segment> segs = {
        {1, 0x2000, 0x1000000, 0x1800},
        {1, 0x5000, 0x1002000, 0x800},
        {4, 0x3100, 0x1000100, 0x40}, // PT_NOTE inside the first segment: not moved
        {1, 0x6000, 0x1003000, 0x123},
    };
    std::vector<uint8_t> f = elf_file(0x8000, segs);
    const std::vector<uint8_t> original = f;
    test::Heap heap;
    test::reset();
    ASSERT_EQ(test::fatal_message([&] { elf_place_segments(f.data(), f.size(), 0x8000); }), "");
    EXPECT_EQ(test::console, "Parsing ELF... ");
    for (const Segment& s : segs) {
        if (s.type != 1)
            continue;
        EXPECT_EQ(0, memcmp(&f[s.paddr - 0x1000000], &original[s.offset], s.filesz)) << std::hex << s.paddr;
    }
    // The header copy and table were taken before the first segment landed on them.
    EXPECT_EQ(heap_alloc(4), heap.start());
}

TEST(ElfPlace, NoProgramHeadersMovesNothing)
{
    std::vector<uint8_t> f = elf_file(0x1000, {});
    const std::vector<uint8_t> original = f;
    test::Heap heap;
    ASSERT_EQ(test::fatal_message([&] { elf_place_segments(f.data(), f.size(), f.size()); }), "");
    EXPECT_EQ(test::console, "Parsing ELF... ");
    EXPECT_EQ(f, original);
}

TEST(ElfPlace, RefusesFilesThatAreNotElfOrBreakTheLayout)
{
    const char* not_elf = "Kernel is not a valid ELF file";
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint64_t image_size;
        uint32_t heap_size;
        const char* message;
    } cases[] = {
        {"wrong magic", [] { auto f = elf_file(0x1000, {}); f[3] = 'G'; return f; }(), 0x1000, BOOT_HEAP_SIZE,
         not_elf},
        {"shorter than a header", std::vector<uint8_t>{0x7f, 'E', 'L', 'F'}, 0x1000, BOOT_HEAP_SIZE, not_elf},
        {"table past the file", [] { auto f = elf_file(0x1000, {{1, 0x800, 0x1000000, 16}}); f[0x21] = 0x10; return f; }(),
         0x1000, BOOT_HEAP_SIZE, not_elf},
        {"segment source past the file", elf_file(0x1000, {{1, 0x800, 0x1000000, 0x900}}), 0x1000,
         BOOT_HEAP_SIZE, not_elf},
        {"destination past the kernel's room", elf_file(0x1000, {{1, 0x800, 0x1000800, 0x100}}), 0x880,
         BOOT_HEAP_SIZE, not_elf},
        {"segment moving up over its source", elf_file(0x2000, {{1, 0x800, 0x1000900, 0x100}}), 0x2000,
         BOOT_HEAP_SIZE, not_elf},
        {"destination below the link address", elf_file(0x1000, {{1, 0x800, 0xfff000, 0x100}}), 0x1000,
         BOOT_HEAP_SIZE, not_elf},
        {"no heap for the table", elf_file(0x1000, {{1, 0x800, 0x1000000, 16}}), 0x1000, 56,
         "Failed to allocate space for phdrs"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = c.file;
        test::Heap heap(c.heap_size);
        EXPECT_EQ(test::fatal_message([&] { elf_place_segments(f.data(), f.size(), c.image_size); }), c.message)
            << c.what;
    }
}

} // namespace
