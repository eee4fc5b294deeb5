// BIOS memory detection (E820h, E801h, 88h) and the system configuration
// table, over the scripted BIOS.
#include "support.h"

namespace {

using MemoryDetect = SetupTest;

TEST_F(MemoryDetect, E820MapIsCopiedAsTheBiosGivesIt)
{
    // The map mixes RAM, reserved memory and type 7, because detection is to copy types it has no
    // use for instead of filtering them.
    bios.e820 = {ram(0, 0x9fc00), ram(0x9fc00, 0x400, E820_RESERVED), ram(0x100000, 0x7ee0000),
                 ram(0xfffc0000, 0x40000, 7)};
    EXPECT_EQ(memory_detect(), 0);
    ASSERT_EQ(boot_params.e820_entries, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(boot_params.e820_map[i].addr, bios.e820[i].addr) << i;
        EXPECT_EQ(boot_params.e820_map[i].size, bios.e820[i].size) << i;
        EXPECT_EQ(boot_params.e820_map[i].type, bios.e820[i].type) << i;
    }
    // E820 is the first method to run, so the first four system calls are its own. Checking their
    // registers shows that ECX and EDX are loaded again each time, although the BIOS returns
    // values in registers too.
    auto calls = bios.calls_to(BIOS_SYSTEM);
    ASSERT_GE(calls.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(calls[i].in.eax, SYSTEM_E820);
        EXPECT_EQ(calls[i].in.ecx, 20u) << "every call asks for 20 bytes";
        EXPECT_EQ(calls[i].in.edx, SMAP_SIGNATURE);
        EXPECT_EQ(calls[i].in.ebx, (uint32_t)i) << "the continuation value is passed back";
    }
}

// The BIOS offers 200 entries of 1 MiB each, but the map takes 128. The loop must stop as soon as
// the map is full, without asking for one entry more. The last one kept is number 127, which
// starts at 127 MiB.
TEST_F(MemoryDetect, E820StopsAt128EntriesWithoutA129thCall)
{
    for (int i = 0; i < 200; i++)
        bios.e820.push_back(ram((uint64_t)i << 20, 1 << 20));
    memory_detect();
    EXPECT_EQ(boot_params.e820_entries, 128);
    EXPECT_EQ(bios.count(BIOS_SYSTEM, (uint16_t)SYSTEM_E820), 128u);
    EXPECT_EQ(boot_params.e820_map[127].addr, 127ull << 20);
}

// The two ways to end a chain count differently. A reply with EBX = 0 is still a valid entry, so 3
// entries give 3; a reply with carry set is not, so the same 3 give 2. A wrong signature makes the
// whole map worthless: the bad reply has index 5, and the five good ones before it are dropped
// too.
TEST_F(MemoryDetect, E820EndingsAndFailures)
{
    struct Case {
        const char* what;
        int entries;
        bool supported;
        bool end_with_carry;
        int bad_signature_at;
        int expected_count;
    } cases[] = {
        {"last reply with EBX = 0 counts", 3, true, false, -1, 3},
        {"chain ended by CF keeps what came before", 3, true, true, -1, 2},
        {"no E820 at all", 3, false, false, -1, 0},
        {"wrong signature in the 6th reply discards the map", 8, true, false, 5, 0},
        {"wrong signature in the first reply", 2, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        host::FakeBios bios;
        // memory_detect writes to the global boot_params, so results of the previous case have to
        // be cleared first.
        std::memset(&boot_params, 0, sizeof boot_params);
        for (int i = 0; i < c.entries; i++)
            bios.e820.push_back(ram((uint64_t)i << 20, 1 << 20));
        bios.e820_supported = c.supported;
        bios.e820_end_with_carry = c.end_with_carry;
        bios.e820_bad_signature_at = c.bad_signature_at;
        memory_detect();
        EXPECT_EQ(boot_params.e820_entries, c.expected_count) << c.what;
    }
}

// AX or CX counts KiB between 1 and 16 MiB, BX or DX counts 64 KiB blocks above 16 MiB. The upper
// part is added only if the lower one is the full 0x3c00 KiB: 15360 + 256 * 64 = 31744, and
// through CX/DX 15360 + 512 * 64 = 48128. With 0x2000 there is a gap, so just 8192 counts. The
// last case gives 4209600, which needs more than 16 bits.
TEST_F(MemoryDetect, E801Sizes)
{
    struct Case {
        uint16_t ax, bx, cx, dx;
        uint32_t alt_mem_k;
    } cases[] = {
        {0x3c00, 0x0100, 0, 0, 31744},      // contiguous to 16 MiB: 15 MiB + 256 blocks
        {0, 0, 0x3c00, 0x0200, 48128},      // CX/DX take over from AX/BX
        {0x3c01, 0x0100, 0, 0, 0},          // more than 15 MiB below 16 MiB: rejected
        {0x2000, 0x0100, 0, 0, 8192},       // hole below 16 MiB: what is above is not counted
        {0x3c00, 0xffff, 0, 0, 0xffff * 64 + 0x3c00},
    };
    for (const auto& c : cases) {
        host::FakeBios bios;
        std::memset(&boot_params, 0, sizeof boot_params);
        bios.e801 = {true, c.ax, c.bx, c.cx, c.dx};
        memory_detect();
        EXPECT_EQ(boot_params.alt_mem_k, c.alt_mem_k) << std::hex << c.ax << " " << c.bx << " " << c.cx << " " << c.dx;
    }
}

// One working method is enough for 0; -1 needs all three to fail.
TEST_F(MemoryDetect, ResultSaysWhetherAnyMethodWorked)
{
    struct Case {
        const char* what;
        bool e820, e801, ext88;
        int result;
    } cases[] = {
        {"nothing works", false, false, false, -1},
        {"E820 alone", true, false, false, 0},
        {"E801 alone", false, true, false, 0},
        {"88h alone", false, false, true, 0},
    };
    for (const Case& c : cases) {
        host::FakeBios bios;
        std::memset(&boot_params, 0, sizeof boot_params);
        if (c.e820)
            bios.e820 = {ram(0, 0x9fc00)};
        bios.e801 = {c.e801, 0x3c00, 0x10, 0, 0};
        bios.ext88 = {c.ext88, 0x1234};
        EXPECT_EQ(memory_detect(), c.result) << c.what;
    }
}

// A success does not end the search: the later methods still run after E820 has delivered a map.
// Each fills its own field in boot_params, so none overwrites another's result.
TEST_F(MemoryDetect, AllThreeMethodsRunAndKeepTheirOwnResults)
{
    bios.e820 = {ram(0, 0x9fc00)};
    bios.e801 = {true, 0x3c00, 0x0100, 0, 0};
    bios.ext88 = {true, 0xfc00};
    EXPECT_EQ(memory_detect(), 0);
    EXPECT_EQ(boot_params.e820_entries, 1);
    EXPECT_EQ(boot_params.alt_mem_k, 31744u);
    EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00);
    EXPECT_EQ(bios.events_matching("int 15"),
              (std::vector<std::string>{"int 15 ax=e820", "int 15 ax=e801", "int 15 ax=8800"}));
}

TEST_F(MemoryDetect, Ext88StoresAxEvenWithCarry)
{
    // The call fails with carry set but still leaves a value in AX. The value is stored, while the
    // return value says that no method worked.
    bios.ext88 = {false, 0x3c00};
    EXPECT_EQ(memory_detect(), -1);
    EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0x3c00);
}

// The length word is part of what is copied: a length of 8 brings bytes 0 to 7, of which the first
// two are the word itself, and a length of 1 brings its low byte alone. 0x20 is cut to the 16
// bytes that sys_desc_table can hold.
TEST_F(MemoryDetect, SystemConfigTableLengthIsCappedAt16)
{
    struct Case {
        uint16_t length_word;
        int copied;
    } cases[] = {{8, 8}, {0, 0}, {0x20, 16}, {16, 16}, {1, 1}};
    for (const auto& c : cases) {
        host::FakeBios bios;
        std::memset(&boot_params, 0, sizeof boot_params);
        std::vector<uint8_t> table(32);
        table[0] = (uint8_t)c.length_word;
        table[1] = (uint8_t)(c.length_word >> 8);
        // These bytes are nonzero and distinct, so one copied past the limit or to the wrong place
        // shows up against the zeroed page.
        for (int i = 2; i < 32; i++)
            table[i] = (uint8_t)(0xa0 + i);
        bios.set_sys_config_table(table);
        EXPECT_EQ(query_system_config(), 0);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(boot_params.sys_desc_table[i], i < c.copied ? table[i] : 0)
                << "length word " << c.length_word << ", byte " << i;
    }
}

TEST_F(MemoryDetect, SystemConfigFailureLeavesTableZero)
{
    // No table has been set here, so the query fails and must not write anything.
    EXPECT_EQ(query_system_config(), -1);
    for (uint8_t b : boot_params.sys_desc_table)
        EXPECT_EQ(b, 0);
}

// ---------------------------------------------------------------------------
// Is the memory the 32-bit entry and the kernel need there? [target,
// target + init_size), target = code32_start rounded up to kernel_alignment
// and at least 16 MiB, must be usable RAM by the map.

constexpr uint32_t MiB = 0x100000;
// The two halves of the refusal; the number between them is the end of the needed range in KiB.
constexpr char NEEDS[] = "This kernel needs usable RAM up to ";
constexpr char TOO_LITTLE[] = " KiB; the machine has too little memory.\r\n";

// A map and the header fields that decide the range, with the verdict. need_kib is (target +
// init_size) in KiB and is 0 where the kernel fits, as no message is printed then.
struct FitCase {
    const char* what;
    std::vector<e820_entry> map;
    uint32_t code32_start, init_size;
    bool fits;
    uint32_t need_kib; // in the message when it does not fit
};

TEST_F(MemoryDetect, KernelFitsOnlyWhereTheMapHasTheRam)
{
    // 0x5c000 is 368 KiB, so with the lowest target of 16 MiB the range ends at 16384 + 368 KiB.
    const uint32_t init = 0x5c000;
    // The range may be pieced together from several RAM entries, in any order and with overlaps,
    // but one byte missing refuses it. With 2 MiB alignment 0x3000001 rounds up to 0x3200000, past
    // the RAM's end at 0x3100000. The cases near 4 GiB need 64-bit sums: 0xffe00001 rounds up to
    // 0x100000000, which in 32 bits would become 0 and then be raised to 16 MiB. A range that ends
    // exactly at 4 GiB is refused as well, and an empty map is accepted.
    const FitCase cases[] = {
        {"16 MiB machine: RAM ends below the target", {ram(0, 0x9fc00), ram(0x100000, 0xee0000)}, 0x100000, init,
         false, 16384 + 368},
        {"17 MiB machine: just enough", {ram(0, 0x9fc00), ram(0x100000, 0xfe0000), ram(0x10e0000, 0x20000, 2)},
         0x100000, init, true, 0},
        {"ends exactly at target + init_size", {ram(0x100000, 0xf00000 + init)}, 0x100000, init, true, 0},
        {"one byte short", {ram(0x100000, 0xf00000 + init - 1)}, 0x100000, init, false, 16384 + 368},
        {"reserved in the middle of the range", {ram(0x100000, 0xf10000), ram(0x1010000, 0x1000, 2),
                                                  ram(0x1011000, 0x10000000)}, 0x100000, init, false, 16384 + 368},
        {"entries that meet, out of order", {ram(0x1020000, 0x10000000), ram(0x100000, 0xf20000)}, 0x100000, init,
         true, 0},
        {"entries that overlap", {ram(0x100000, 0xf30000), ram(0x1010000, 0x100000)}, 0x100000, init, true, 0},
        {"an entry of another type is no RAM", {ram(0x100000, 0x10000000, 3)}, 0x100000, init, false, 16384 + 368},
        {"RAM only above 4 GiB", {ram(0x100000000ull, 0x100000000ull)}, 0x100000, init, false, 16384 + 368},
        {"an entry reaching past 4 GiB covers the rest", {ram(0x100000, 0x1ffffffffull)}, 0x100000, init, true, 0},
        {"a range ending at 4 GiB: beyond the 32-bit entry", {ram(0x100000, 0x1ffffffffull)}, 0xfe000000,
         0x2000000, false, 0x400000},
        {"no map: nothing to go by", {}, 0x100000, 0x10000000, true, 0},
        {"target from code32_start, rounded up", {ram(0x100000, 0x3000000)}, 0x3000001, init, false,
         (0x3200000 >> 10) + 368},
        {"a huge init_size wraps past 4 GiB", {ram(0x100000, 0xffe00000)}, 0x100000, 0xff800000, false,
         16384 + 0x3fe000},
        {"code32_start rounding up to 4 GiB: no wrap to 16 MiB", {ram(0x100000, 0x1ffffffffull)}, 0xffe00001, init,
         false, 0x400000 + 368},
    };
    for (const FitCase& c : cases) {
        host::FakeBios b;
        std::memset(&boot_params, 0, sizeof boot_params);
        // e820_entries serves as both index and count; the memset above has set it to 0.
        for (const e820_entry& e : c.map)
            boot_params.e820_map[boot_params.e820_entries++] = e;
        boot_params.hdr.code32_start = c.code32_start;
        boot_params.hdr.kernel_alignment = 0x200000;
        boot_params.hdr.init_size = c.init_size;
        // The check is silent on success, so the screen is compared in both outcomes.
        EXPECT_EQ(memory_fits_kernel(), c.fits ? 0 : -1) << c.what;
        if (c.fits)
            EXPECT_EQ(b.screen, "") << c.what;
        else
            EXPECT_EQ(b.screen, NEEDS + std::to_string(c.need_kib) + TOO_LITTLE) << c.what;
    }
}

// The initrd the loader placed must lie outside [target, target +
// init_size): the refusal names both, the initrd up to its end.
struct InitrdCase {
    const char* what;
    // 64 bits wide, because the boot parameters hold address and size as a low and a high half
    // each.
    uint64_t start, size;
    const char* refusal; // nullptr: it lies outside
};

TEST_F(MemoryDetect, InitrdInsideTheKernelsMemoryIsRefused)
{
    // The range is half open: an initrd may end at 0x1000000 or start at 0x1049000, while one byte
    // further in is refused from either side. A size of 0 means no initrd, wherever its address
    // points. For 0x101010000 the low half alone, 0x1010000, would seem to lie inside, so the high
    // half must be used. An end past 4 GiB is printed as 0xffffffff.
    const uint32_t init = 0x49000; // the area: 0x1000000-0x1049000
    const InitrdCase cases[] = {
        {"at the top of a 24 MiB machine", 0xfe0000, 0x800000,
         "The initrd at 0xfe0000-0x17e0000 lies inside the memory the kernel needs (0x1000000-0x1049000).\r\n"},
        {"ending at the target", 0x800000, 0x800000, nullptr},
        {"its last byte at the target", 0x800000, 0x800001,
         "The initrd at 0x800000-0x1000001 lies inside the memory the kernel needs (0x1000000-0x1049000).\r\n"},
        {"starting at the end", 0x1049000, 0x100000, nullptr},
        {"starting at the last byte", 0x1048fff, 0x100000,
         "The initrd at 0x1048fff-0x1148fff lies inside the memory the kernel needs (0x1000000-0x1049000).\r\n"},
        {"no initrd, its address inside", 0x1010000, 0, nullptr},
        {"above 4 GiB by its high half", 0x101010000ull, 0x1000, nullptr},
        {"from below, running past 4 GiB", 0x800000, 0x100000000ull,
         "The initrd at 0x800000-0xffffffff lies inside the memory the kernel needs (0x1000000-0x1049000).\r\n"},
    };
    for (const InitrdCase& c : cases) {
        host::FakeBios b;
        std::memset(&boot_params, 0, sizeof boot_params);
        // RAM reaches up to 128 MiB and covers the kernel's whole range, so a refusal here can
        // come only from the initrd.
        boot_params.e820_map[boot_params.e820_entries++] = ram(0x100000, 0x7f00000);
        boot_params.hdr.code32_start = 0x100000;
        boot_params.hdr.kernel_alignment = 0x200000;
        boot_params.hdr.init_size = init;
        boot_params.hdr.ramdisk_image = (uint32_t)c.start;
        // The upper 32 bits go to the ext_ field; a check that read just the header field would
        // take an initrd above 4 GiB for a low one.
        boot_params.ext_ramdisk_image = (uint32_t)(c.start >> 32);
        boot_params.hdr.ramdisk_size = (uint32_t)c.size;
        boot_params.ext_ramdisk_size = (uint32_t)(c.size >> 32);
        EXPECT_EQ(memory_fits_kernel(), c.refusal ? -1 : 0) << c.what;
        EXPECT_EQ(b.screen, c.refusal ? c.refusal : "") << c.what;
    }
}

} // namespace
