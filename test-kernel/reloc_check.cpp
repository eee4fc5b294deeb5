/*
 * Checks that the running kernel's relocated fields hold the values its load address calls for.
 * tk_reloc_judge derives the expected delta, and verify walks the table's three lists, then the
 * reference callbacks, stopping at the first mismatch. If that fails, a second pass with delta 0
 * tells a kernel left as linked from one relocated wrongly. tk_entry_target separately works out,
 * from boot_params, the address the 32-bit entry aims for.
 */
#include "tk_reloc.h"

#include "tk_layout.h"
#include "tk_reloc_table.h"

namespace {
constexpr uint32_t ENTRY32_SCRATCH_BIAS = 0x21; // boot_params.scratch = load address + 0x21

constexpr uint64_t PTE_ACCESSED = 0x20;

constexpr const char* KIND_TABLE   = "table";
constexpr const char* KIND_LIST32  = "list-32";
constexpr const char* KIND_LISTINV = "list-inverse";
constexpr const char* KIND_LIST64  = "list-64";
constexpr const char* STATE_OK     = "ok";
constexpr const char* STATE_UNRELOCATED = "unrelocated";

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }

struct list_view {
    const char* kind;
    uint32_t count;
    const uint8_t* entries;
    const uint8_t* values;
    unsigned width;
    int sign; // +1 grows by the delta, -1 shrinks
};

// The three lists of the table; false when the block holds no table.
bool table_lists(const tk_reloc_facts& f, list_view out[3], uint64_t* fields)
{
    if (!f.table || f.table_size < sizeof(tk_reloc_table_header))
        return false;
    const uint8_t* t = f.table;
    uint32_t magic = get32(t), n32 = get32(t + 4), ninv = get32(t + 8), n64 = get32(t + 12);
    // The counts come from the table itself, so the size they imply is checked before any list
    // pointer is formed from them.
    if (magic != TK_RELOC_TABLE_MAGIC || tk_reloc_table_bytes(n32, ninv, n64) > f.table_size)
        return false;
    const uint8_t* p = t + sizeof(tk_reloc_table_header);
    // Each list is its 4-byte entries followed by its link-time values. With n32 = 2 and ninv = 1,
    // counted from the header's end, list-32 has entries at 0 and values at 8, the inverse list 16
    // and 20, and list-64 starts at 24.
    out[0] = {KIND_LIST32, n32, p, p + 4 * (uint64_t)n32, 4, +1};
    p += 8 * (uint64_t)n32;
    out[1] = {KIND_LISTINV, ninv, p, p + 4 * (uint64_t)ninv, 4, -1};
    p += 8 * (uint64_t)ninv;
    out[2] = {KIND_LIST64, n64, p, p + 4 * (uint64_t)n64, 8, +1};
    *fields = (uint64_t)n32 + ninv + n64;
    return true;
}

bool fault_at(tk_reloc_fault* fault, const char* kind, uint64_t address, uint64_t got, uint64_t want)
{
    *fault = {kind, address, got, want};
    return false;
}

// Every listed field and every deliberate reference, for a relocation by delta.
bool verify(const tk_reloc_facts& f, uint64_t delta, tk_reloc_fault* fault)
{
    list_view lists[3];
    uint64_t fields = 0;
    if (!table_lists(f, lists, &fields))
        return fault_at(fault, KIND_TABLE, (uint64_t)f.table, 0, TK_RELOC_TABLE_MAGIC);
    for (const list_view& l : lists) {
        uint64_t mask = l.width == 8 ? ~(uint64_t)0 : 0xffffffff;
        for (uint32_t i = 0; i < l.count; ++i) {
            // Entries are sign-extended 32-bit addresses: 0x81000000 stands for
            // 0xffffffff81000000.
            uint64_t linked_at = (uint64_t)(int64_t)(int32_t)get32(l.entries + 4 * (uint64_t)i);
            uint64_t link = l.width == 8 ? get64(l.values + 8 * (uint64_t)i) : get32(l.values + 4 * (uint64_t)i);
            uint64_t at = linked_at + f.virt_shift;
            // Unsigned wraparound does the subtraction: link 0x1000 with delta 0x200000 on the
            // inverse list gives 0xffe01000 once masked to 32 bits.
            uint64_t want = link + (l.sign > 0 ? delta : 0 - delta);
            // kernel_entry_64 moved its page-table links by its own delta,
            // and the processor marks the ones it walked accessed.
            uint64_t compared = mask;
            if (at >= f.links_start && at < f.links_end) {
                want += f.head_delta;
                compared &= ~PTE_ACCESSED;
            }
            uint64_t got = f.read(at, l.width);
            if ((got & compared) != (want & compared))
                return fault_at(fault, l.kind, at, got & mask, want & mask);
        }
    }
    for (int i = 0; i < f.reference_count; ++i)
        if (!f.references[i](delta, fault))
            return false;
    return true;
}
} // namespace

uint64_t tk_entry_target(const boot_params* bp)
{
    if (!bp || bp->scratch == 0)
        return 0;
    uint32_t load = bp->scratch - ENTRY32_SCRATCH_BIAS;
    uint32_t mask = bp->hdr.kernel_alignment - 1;
    // Rounds up to the alignment, which must be a power of two: load 0x100000 with alignment
    // 0x200000 gives 0x200000.
    uint32_t target = (load + mask) & ~mask;
    return target < TK_KERNEL_PHYS ? TK_KERNEL_PHYS : target;
}

tk_reloc_verdict tk_reloc_judge(const tk_reloc_facts& f)
{
    tk_reloc_verdict v;
    list_view lists[3];
    table_lists(f, lists, &v.fields);
    const uint64_t moved = f.load - TK_KERNEL_PHYS;
    // A kernel loaded exactly at a known target is expected to hold its link-time values, hence
    // delta 0.
    const uint64_t expected = f.target == 0 || f.load != f.target ? moved : 0;
    tk_reloc_fault fault, none;
    if (verify(f, expected, &fault)) {
        v.state = STATE_OK;
        v.pass = true;
        return v;
    }
    // With an expected delta of 0 this pass would only repeat the one that just failed.
    if (expected != 0 && verify(f, 0, &none)) {
        // Left as linked: right only where the kernel cannot tell the
        // boot image had to relocate (the rows know the target then).
        v.state = STATE_UNRELOCATED;
        v.unrelocated = true;
        v.pass = f.target == 0;
        return v;
    }
    v.state = fault.kind;
    v.fault = fault;
    return v;
}
