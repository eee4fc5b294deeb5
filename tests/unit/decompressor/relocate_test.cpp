// The relocation lists: formulas, the three directions, the range checks.
// The formulas need the output below 2 GiB, so the payload lives in memory
// mapped at the addresses the machine would use.
#include <gtest/gtest.h>

#include <string.h>

#include "support.h"

namespace {

constexpr uint64_t KERNEL_VIRT = 0xffffffff81000000ull;

// A payload of `size` bytes at `address` whose lists name the given output
// offsets, laid out as the builder does: 64-bit list, inverse list, 32-bit
// list, each after its zero terminator, up to the payload's end.
struct Payload {
    test::LowMemory memory;
    uint64_t size;

    Payload(uint64_t address, uint64_t size_) : memory(address, size_), size(size_) {}

    uint8_t* at(uint64_t offset) { return memory.base() + offset; }
    template <typename T> T get(uint64_t offset) { T v; memcpy(&v, at(offset), sizeof v); return v; }
    template <typename T> void put(uint64_t offset, T v) { memcpy(at(offset), &v, sizeof v); }

    // Entries are link-time virtual addresses' low halves; raw words may be given too.
    void lists(const std::vector<uint32_t>& r64, const std::vector<uint32_t>& inv,
               const std::vector<uint32_t>& r32)
    {
        std::vector<uint32_t> words = {0};
        words.insert(words.end(), r64.begin(), r64.end());
        words.push_back(0);
        words.insert(words.end(), inv.begin(), inv.end());
        words.push_back(0);
        words.insert(words.end(), r32.begin(), r32.end());
        memcpy(at(size - 4 * words.size()), words.data(), 4 * words.size());
    }
};

uint32_t entry(uint64_t output_offset)
{
    return (uint32_t)(KERNEL_VIRT + output_offset);
}

TEST(Relocate, MovesEveryListedFieldByTheDelta)
{
    // Randomised output 0x3000000, kernel linked at 0x1000000: delta 0x2000000.
    Payload p(0x3000000, 0x10000);
    ASSERT_TRUE(p.memory.ok());
    p.put<uint32_t>(0x100, 0x81000500);                      // 32-bit: a kernel address
    p.put<uint32_t>(0x104, 0xfffffff0);                      // 32-bit: wraps modulo 2^32
    p.put<uint32_t>(0x200, 0x00010000);                      // inverse: shrinks
    p.put<uint64_t>(0x300, 0xffffffff81000040ull);           // 64-bit
    p.put<uint32_t>(0x400, 0xabcdabcd);                      // not listed
    const uint64_t last = p.size - 4;                        // the 32-bit list's own last word
    p.lists({entry(0x300)}, {entry(0x200)}, {entry(0x104), entry(0x100)});
    test::reset();
    ASSERT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }), "");
    EXPECT_EQ(test::console, "Performing relocations... ");
    EXPECT_EQ(p.get<uint32_t>(0x100), 0x83000500u);
    EXPECT_EQ(p.get<uint32_t>(0x104), 0x01fffff0u);
    EXPECT_EQ(p.get<uint32_t>(0x200), 0xfe010000u);
    EXPECT_EQ(p.get<uint64_t>(0x300), 0xffffffff83000040ull);
    EXPECT_EQ(p.get<uint32_t>(0x400), 0xabcdabcdu);
    EXPECT_EQ(p.get<uint32_t>(last), entry(0x100));
}

TEST(Relocate, AtTheLinkAddressNothingIsPatched)
{
    Payload p(0x1000000, 0x10000);
    ASSERT_TRUE(p.memory.ok());
    p.put<uint32_t>(0x100, 0x81000500);
    p.lists({}, {}, {entry(0x100)});
    test::reset();
    ASSERT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }), "");
    EXPECT_EQ(test::console, "No relocation needed... ");
    EXPECT_EQ(p.get<uint32_t>(0x100), 0x81000500u);
}

TEST(Relocate, EmptyListsPatchNothing)
{
    Payload p(0x3000000, 0x1000);
    ASSERT_TRUE(p.memory.ok());
    memset(p.at(0), 0x5a, p.size);
    p.lists({}, {}, {});
    std::vector<uint8_t> before(p.at(0), p.at(0) + p.size);
    ASSERT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }), "");
    EXPECT_EQ(test::console, "Performing relocations... ");
    EXPECT_EQ(0, memcmp(before.data(), p.at(0), p.size));
}

TEST(Relocate, FieldsMustLieWhollyInsideThePayload)
{
    const uint64_t size = 0x1000;
    struct Case {
        const char* what;
        std::vector<uint32_t> r64, inv, r32;
        const char* message;
    } cases[] = {
        {"32-bit: the payload's last word", {}, {}, {entry(size - 4)}, ""},
        {"32-bit: three bytes inside", {}, {}, {entry(size - 3)}, "32-bit relocation outside of kernel!\n"},
        {"32-bit: below the output", {}, {}, {entry(0) - 4}, "32-bit relocation outside of kernel!\n"},
        {"inverse: last word", {}, {entry(size - 4)}, {}, ""},
        {"inverse: past the end", {}, {entry(size)}, {}, "inverse 32-bit relocation outside of kernel!\n"},
        {"64-bit: last eight bytes", {entry(size - 8)}, {}, {}, ""},
        {"64-bit: runs four bytes past", {entry(size - 4)}, {}, {}, "64-bit relocation outside of kernel!\n"},
        {"64-bit: below the output", {0x80ffffff}, {}, {}, "64-bit relocation outside of kernel!\n"},
    };
    for (const Case& c : cases) {
        Payload p(0x3000000, size);
        ASSERT_TRUE(p.memory.ok());
        p.lists(c.r64, c.inv, c.r32);
        EXPECT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }), c.message) << c.what;
    }
}

TEST(Relocate, ListsWithoutTerminatorStopAtTheOutputsStart)
{
    // Every word non-zero: no list ends inside the payload. Each 32-bit word
    // names a valid field, so the walk would run below the output unchecked.
    Payload p(0x3000000, 0x100);
    ASSERT_TRUE(p.memory.ok());
    for (uint64_t o = 0; o < p.size; o += 4)
        p.put<uint32_t>(o, entry(0));
    EXPECT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }),
              "32-bit relocation outside of kernel!\n");
}

TEST(Relocate, ThirtyTwoBitLocationsAtOrAbove2GiBFallOutside)
{
    // A payload that straddles 2 GiB: the 64-bit formula gives output + x for
    // both entries; the 32-bit one does not once output + x reaches 2 GiB.
    const uint64_t output = 0x7ff00000, size = 0x200000;
    Payload p(output, size);
    if (!p.memory.ok())
        GTEST_SKIP() << "memory at 0x7ff00000 is not available here (sanitizer shadow)";
    const uint64_t high = 0x80000000 - output + 0x10; // offset of a field above 2 GiB
    p.lists({entry(high)}, {}, {});
    p.put<uint64_t>(high, 1);
    ASSERT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }), "");
    EXPECT_EQ(p.get<uint64_t>(high), 1 + output - 0x1000000);
    p.lists({}, {}, {entry(high)});
    EXPECT_EQ(test::fatal_message([&] { apply_relocation_lists(p.at(0), p.size); }),
              "32-bit relocation outside of kernel!\n");
}

} // namespace
