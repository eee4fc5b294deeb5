// The test kernel's relocation verdict: the relocation table against fields
// in a fake memory, for each way a boot image can leave them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tk_reloc.h"
#include "tk_reloc_table.h"

namespace {

constexpr uint64_t KERNEL_VIRT = 0xffffffff81000000, LINK_PHYS = 0x1000000, MiB = 0x100000;

// Fields at run-time virtual addresses.
std::map<uint64_t, uint64_t> memory;
uint64_t read_memory(uint64_t address, unsigned width)
{
    auto it = memory.find(address);
    uint64_t v = it == memory.end() ? 0xdeadbeefdeadbeef : it->second;
    return width == 8 ? v : (uint32_t)v;
}

void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// One field of each list plus a page-table link (a 64-bit field inside the
// links kernel_entry_64 adjusts), at their link-time addresses.
struct Field {
    int list; // 0 32-bit, 1 inverse, 2 64-bit
    uint64_t at, link;
};
const Field fields[] = {
    {0, KERNEL_VIRT + 0x1003, 0x01002000},          // R_X86_64_32 of a physical address
    {0, KERNEL_VIRT + 0x1010, 0x81004000},          // 32S
    {1, KERNEL_VIRT + 0x1020, 0x7effa000},          // PC32 to an absolute symbol
    {2, KERNEL_VIRT + 0x4000, KERNEL_VIRT + 0x5000}, // a pointer
    {2, KERNEL_VIRT + 0x8000, 0x1009003},           // a page-table link
};
constexpr uint64_t LINKS_START = KERNEL_VIRT + 0x8000, LINKS_END = KERNEL_VIRT + 0x9000;

std::vector<uint8_t> make_table()
{
    std::vector<uint8_t> t;
    uint32_t counts[3] = {};
    for (const Field& f : fields)
        ++counts[f.list];
    put32(t, TK_RELOC_TABLE_MAGIC);
    for (uint32_t c : counts)
        put32(t, c);
    for (int list = 0; list < 3; ++list) {
        for (const Field& f : fields)
            if (f.list == list)
                put32(t, (uint32_t)f.at);
        for (const Field& f : fields)
            if (f.list == list) {
                put32(t, (uint32_t)f.link);
                if (list == 2)
                    put32(t, (uint32_t)(f.link >> 32));
            }
    }
    t.resize(t.size() + 64, 0); // the block is larger than the table
    return t;
}

// How the boot image left the kernel at `load`: fields moved by `applied`,
// virtual addresses shifted as far, kernel_entry_64's own delta the rest.
struct Boot {
    uint64_t load, target, applied;
};

tk_reloc_facts place(const Boot& b, const std::vector<uint8_t>& table, bool accessed_bits = false)
{
    memory.clear();
    const uint64_t shift = b.applied;
    const uint64_t head = b.load - LINK_PHYS - b.applied;
    for (const Field& f : fields) {
        uint64_t v = f.link + (f.list == 1 ? 0 - b.applied : b.applied);
        if (f.at >= LINKS_START && f.at < LINKS_END)
            v += head + (accessed_bits ? 0x20 : 0);
        memory[f.at + shift] = f.list == 2 ? v : (uint32_t)v;
    }
    tk_reloc_facts facts;
    facts.load = b.load;
    facts.virt_shift = shift;
    facts.head_delta = head;
    facts.target = b.target;
    facts.table = table.data();
    facts.table_size = table.size();
    facts.links_start = LINKS_START + shift;
    facts.links_end = LINKS_END + shift;
    facts.read = read_memory;
    return facts;
}

TEST(RelocVerdict, EachWayTheFieldsCanBeLeft)
{
    const std::vector<uint8_t> table = make_table();
    const struct {
        const char* what;
        Boot boot;
        const char* state;
        bool pass;
    } cases[] = {
        {"moved off the target and relocated", {0x8000000, LINK_PHYS, 0x7000000}, "ok", true},
        {"moved, relocated, the target unknown", {0x8000000, 0, 0x7000000}, "ok", true},
        {"at 16 MiB, nothing to do", {LINK_PHYS, LINK_PHYS, 0}, "ok", true},
        {"at a target above 16 MiB, left as linked", {0x1200000, 0x1200000, 0}, "ok", true},
        {"moved but left as linked", {0x8000000, LINK_PHYS, 0}, "unrelocated", false},
        {"left as linked, the target unknown", {0x140000000, 0, 0}, "unrelocated", true},
        {"relocated by a delta 2 MiB too large", {0x8000000, LINK_PHYS, 0x7200000}, "list-32", false},
        {"the same, the target unknown", {0x8000000, 0, 0x7200000}, "list-32", false},
        {"relocated though it stayed at its target", {0x1200000, 0x1200000, 0x200000}, "list-32", false},
        {"relocated by the distance from the target", {0x8000000, 0x1200000, 0x6e00000}, "list-32", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tk_reloc_verdict v = tk_reloc_judge(place(c.boot, table));
        EXPECT_STREQ(v.state, c.state);
        EXPECT_EQ(v.pass, c.pass);
        EXPECT_EQ(v.fields, 5u);
    }
}

TEST(RelocVerdict, FirstDisagreeingFieldIsNamed)
{
    const std::vector<uint8_t> table = make_table();
    tk_reloc_facts f = place({0x8000000, LINK_PHYS, 0x7000000}, table);
    memory[KERNEL_VIRT + 0x1020 + 0x7000000] += 1; // the inverse field, off by one
    tk_reloc_verdict v = tk_reloc_judge(f);
    EXPECT_STREQ(v.state, "list-inverse");
    EXPECT_FALSE(v.pass);
    EXPECT_EQ(v.fault.address, KERNEL_VIRT + 0x1020 + 0x7000000);
    EXPECT_EQ(v.fault.want, (uint32_t)(0x7effa000 - 0x7000000));
    EXPECT_EQ(v.fault.got, v.fault.want + 1);

    f = place({0x8000000, LINK_PHYS, 0x7000000}, table);
    memory[KERNEL_VIRT + 0x4000 + 0x7000000] ^= 1ull << 40; // high half of the pointer
    EXPECT_STREQ(tk_reloc_judge(f).state, "list-64");
}

TEST(RelocVerdict, PageTableLinksCarryTheEntrysDeltaAndAccessedBits)
{
    const std::vector<uint8_t> table = make_table();
    EXPECT_STREQ(tk_reloc_judge(place({0x1200000, 0x1200000, 0}, table, true)).state, "ok");
    tk_reloc_facts f = place({0x1200000, 0x1200000, 0}, table);
    f.head_delta = 0; // as if kernel_entry_64 had not moved its links
    EXPECT_STREQ(tk_reloc_judge(f).state, "list-64");
}

bool reference_wants_zero(uint64_t delta, tk_reloc_fault* fault)
{
    if (delta == 0)
        return true;
    *fault = {"32s", 0x1234, delta, 0};
    return false;
}

TEST(RelocVerdict, DeliberateReferencesAndTheTableItself)
{
    const std::vector<uint8_t> table = make_table();
    const tk_reference_check checks[] = {reference_wants_zero};
    tk_reloc_facts f = place({0x8000000, LINK_PHYS, 0x7000000}, table);
    f.references = checks;
    f.reference_count = 1;
    tk_reloc_verdict v = tk_reloc_judge(f);
    EXPECT_STREQ(v.state, "32s");
    EXPECT_EQ(v.fault.address, 0x1234u);

    std::vector<uint8_t> empty(table.size(), 0); // the block as linked, never filled
    v = tk_reloc_judge(place({LINK_PHYS, LINK_PHYS, 0}, empty));
    EXPECT_STREQ(v.state, "table");
    EXPECT_FALSE(v.pass);
    std::vector<uint8_t> cut(table.begin(), table.begin() + 40); // counts beyond the block
    EXPECT_STREQ(tk_reloc_judge(place({LINK_PHYS, LINK_PHYS, 0}, cut)).state, "table");
}

TEST(EntryTarget, FromTheScratchWordTheThirtyTwoBitEntryLeaves)
{
    const struct {
        uint32_t scratch, alignment;
        uint64_t target;
    } cases[] = {
        {0, 0x200000, 0},                        // 64-bit entry: not known
        {0x100021, 0x200000, LINK_PHYS},         // loaded at 1 MiB: the 16 MiB floor
        {0x1000021, 0x200000, LINK_PHYS},
        {0x1000022, 0x200000, 0x1200000},        // 16 MiB + 1: rounded up
        {0x1234588, 0x1000, 0x1235000},          // a 4 KiB alignment
        {0xc0000021, 0x200000, 0xc0000000},      // 3 GiB: no floor
    };
    for (const auto& c : cases) {
        boot_params bp{};
        bp.scratch = c.scratch;
        bp.hdr.kernel_alignment = c.alignment;
        EXPECT_EQ(tk_entry_target(&bp), c.target) << std::hex << c.scratch;
    }
    EXPECT_EQ(tk_entry_target(nullptr), 0u);
}

} // namespace
