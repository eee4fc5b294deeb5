// The randomiser (choose_load_address) over fuzzed e820 maps, setup_data
// chains (loops included) and avoided regions, with the host stand-ins of
// its unit tests (tests/unit/load_address/fake_machine.cpp): the slot list
// must be exactly the reference's, every slot a 2 MiB-aligned place inside
// one usable entry below 1 GiB that overlaps nothing in use, and the result
// the default or one of the slots.
//
// setup_data records lie in a low arena (their addresses are among the
// candidates); each record's next is another record, itself, or 0, since a
// loader's chain points into memory it mapped. The page tables in force lie
// out of reach, so none are read.
//
// Input: the default output, the image size, the payload's address and
// length, initrd, heap, image end, EFI map fields, processor and timer
// choices, the command line, the records, then the e820 entries.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include "decompressor/load_address.h"
#include "fake_machine.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint64_t ARENA = 0x20000000;
constexpr uint64_t ARENA_SIZE = 16 * MiB;
constexpr uint64_t HIGH = 0x200000000ull; // beyond every candidate

uint8_t* arena()
{
    static uint8_t* base = [] {
        void* p = mmap((void*)ARENA, ARENA_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != (void*)ARENA)
            fuzz::fail(__FILE__, __LINE__, "cannot map the arena");
        return (uint8_t*)p;
    }();
    return base;
}

bool overlap(uint64_t s, uint64_t z, uint64_t cand, uint64_t len) { return s < cand + len && s + z > cand; }

struct Region {
    uint64_t start, size;
};

// The reference: what must be avoided, and the walk in memory-map order.
std::vector<uint64_t> reference_slots(const boot_params& bp, uint64_t input, uint64_t input_size, uint64_t output,
                                      uint64_t image_size, bool own_map)
{
    std::vector<Region> avoid;
    uint64_t zone = (image_size >> 12) + 32786;
    avoid.push_back({input + input_size - zone, zone});
    avoid.push_back({boot_ramdisk_address(&bp), boot_ramdisk_size(&bp)});
    uint64_t cmdline = boot_cmdline_address(&bp);
    avoid.push_back({cmdline, cmdline ? std::strlen((const char*)(uintptr_t)cmdline) + 1 : 0});
    avoid.push_back({(uint64_t)(uintptr_t)boot_heap_start, 0x10000});
    avoid.push_back({(uint64_t)(uintptr_t)boot_heap_end, 0x4000});
    avoid.push_back({(uint64_t)(uintptr_t)&bp, 4096});
    uint64_t end = host::image_memory_end_value;
    avoid.push_back({input + input_size, end > input + input_size ? end - (input + input_size) : 0});
    if (bp.efi_info.efi_loader_signature == 0x34364c45)
        avoid.push_back({(uint64_t)bp.efi_info.efi_memmap_hi << 32 | bp.efi_info.efi_memmap, bp.efi_info.efi_memmap_size});
    // The records followed: at most 256, none that would run past the top
    // of the mapped memory.
    const uint64_t limit = own_map ? 0x100000000ull : 1ull << 47;
    uint64_t at = bp.hdr.setup_data;
    for (int n = 0; at && n < 256; n++) {
        if (at > limit - 16)
            break;
        const setup_data* rec = (const setup_data*)(uintptr_t)at;
        if (rec->len > limit - 16 - at)
            break;
        avoid.push_back({at, 16 + (uint64_t)rec->len});
        at = rec->next;
    }

    std::vector<uint64_t> slots;
    const uint64_t lowest = (output + 2 * MiB - 1) & ~(2 * MiB - 1);
    for (unsigned i = 0; i < bp.e820_entries && i < 128; i++) {
        const e820_entry& e = bp.e820_map[i];
        if (e.type != 1 || e.addr >= GiB)
            continue;
        uint64_t e_end = e.addr + e.size;
        if (lowest > e_end)
            continue;
        uint64_t start = ((e.addr > lowest ? e.addr : lowest) + 2 * MiB - 1) & ~(2 * MiB - 1);
        if (e_end < start)
            continue;
        uint64_t top = e_end < GiB ? e_end : GiB;
        for (uint64_t cand = start; cand + image_size >= cand && cand + image_size <= top; cand += 2 * MiB) {
            bool ok = true;
            for (const Region& r : avoid)
                ok = ok && !overlap(r.start, r.size, cand, image_size);
            if (ok && slots.size() < 512)
                slots.push_back(cand);
        }
    }
    return slots;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t* a = arena();
    static boot_params page_storage;
    boot_params& bp = page_storage;
    bp = {};

    const uint64_t output = in.u32();
    const uint64_t image_size = in.u32() & 0x7fffffff;
    const uint64_t input = in.flag() ? in.u64() : in.u32();
    const uint64_t input_size = in.u32();
    bp.hdr.ramdisk_image = in.u32();
    bp.hdr.ramdisk_size = in.u32();
    if (in.flag()) {
        bp.ext_ramdisk_image = in.u32();
        bp.ext_ramdisk_size = in.u32();
    }
    const uint64_t heap = in.u32();
    boot_heap_start = (uint8_t*)(uintptr_t)heap;
    boot_heap_end = (uint8_t*)(uintptr_t)(heap + BOOT_HEAP_SIZE);
    host::image_memory_end_value = in.u32();
    if (in.flag()) {
        bp.efi_info.efi_loader_signature = in.flag() ? 0x34364c45 : in.u32();
        bp.efi_info.efi_memmap = in.u32();
        bp.efi_info.efi_memmap_hi = in.u8() & 3;
        bp.efi_info.efi_memmap_size = in.u32();
    }

    static host::FakeCpu cpu;
    cpu = host::FakeCpu();
    const uint8_t sources = in.u8();
    fake::set_features(cpu, sources & 1, sources & 2);
    cpu.rdrand_failures = (sources >> 2) & 15;
    cpu.rdrand_value = in.u64();
    cpu.tsc = in.u64();
    const bool own_map = sources & 0x40;
    cpu.cr3 = HIGH;
    host::image_page_tables_value = own_map ? HIGH : HIGH + 0x1000;
    host::set_cpu(&cpu);
    fake::Pit pit(in.u16(), in.u8() & 7);
    host::set_port_model(&pit);

    // The command line: none, or text that may hold "nokaslr".
    std::string cmdline;
    const uint8_t line_length = in.u8();
    if (line_length) {
        std::vector<uint8_t> b = in.bytes(line_length - 1);
        cmdline.assign(b.begin(), b.end());
        cmdline = cmdline.substr(0, cmdline.find('\0'));
        bp.hdr.cmd_line_ptr = (uint32_t)(uintptr_t)cmdline.c_str();
        bp.ext_cmd_line_ptr = (uint32_t)((uintptr_t)cmdline.c_str() >> 32);
    }

    // setup_data records in the arena.
    const unsigned records = in.u8() % 9;
    std::vector<uint64_t> at(records);
    std::memset(a, 0, 0x12000);
    for (unsigned i = 0; i < records; i++)
        at[i] = ARENA + i * 0x2000 + (in.u16() % 0x1ff) * 16; // headers never overlap
    for (unsigned i = 0; i < records; i++) {
        setup_data rec{};
        unsigned next = in.u8() % (records + 1);
        rec.next = next == records ? 0 : at[next];
        rec.type = in.u8();
        rec.len = in.flag() ? in.u32() : in.u16();
        std::memcpy((void*)(uintptr_t)at[i], &rec, sizeof rec);
    }
    if (records)
        bp.hdr.setup_data = at[in.u8() % records];

    // The memory map: a count (which may claim more than the page holds),
    // then entries of 32-bit address, 16-byte-unit size and a type.
    bp.e820_entries = in.u8();
    for (unsigned i = 0; i < 128 && !in.empty(); i++) {
        e820_entry& e = bp.e820_map[i];
        const uint8_t form = in.u8();
        if (form & 1) {
            e.addr = in.u64();
            e.size = in.u64();
        } else {
            e.addr = in.u32();
            e.size = (uint64_t)in.u32() << 4;
        }
        e.type = (form >> 1) % 8;
    }

    boot_params_ptr = &bp;
    static boot_params before;
    before = bp;
    fake::console.clear();
    slot_count = 0;
    const uint64_t got = choose_load_address(&bp, (const uint8_t*)(uintptr_t)input, input_size, output, image_size);

    const bool nokaslr = cmdline_find_flag((linear_address)boot_cmdline_address(&bp), "nokaslr") > 0;
    boot_params after = bp;
    after.hdr.loadflags &= (uint8_t)~KASLR_FLAG;
    FUZZ_CHECK(std::memcmp(&after, &before, sizeof after) == 0, "the page changed beyond loadflags bit 1");
    if (nokaslr) {
        FUZZ_CHECK(got == output && !(bp.hdr.loadflags & KASLR_FLAG), "nokaslr did not keep the default");
        FUZZ_CHECK(fake::console == "KASLR disabled by cmdline...\n", "console \"" + fake::console + "\"");
        host::set_cpu(nullptr);
        host::set_port_model(nullptr);
        return 0;
    }
    FUZZ_CHECK(bp.hdr.loadflags & KASLR_FLAG, "loadflags bit 1 not set");

    const std::vector<uint64_t> want = reference_slots(before, input, input_size, output, image_size, own_map);
    FUZZ_CHECK(slot_count == want.size(), "slot_count " + std::to_string(slot_count) + ", want " + std::to_string(want.size()));
    for (uint64_t i = 0; i < slot_count; i++)
        FUZZ_CHECK(slot_list[i] == want[i], "slot " + std::to_string(i) + " " + fuzz::hex(slot_list[i]) + ", want " + fuzz::hex(want[i]));

    if (want.empty()) {
        FUZZ_CHECK(got == output, "a result without slots");
        FUZZ_CHECK(fake::console == "KASLR could not find suitable E820 region...\n", "console \"" + fake::console + "\"");
    } else {
        bool listed = false;
        for (uint64_t s : want)
            listed |= got == (s > output ? s : output);
        FUZZ_CHECK(listed, "result " + fuzz::hex(got) + " is neither the default nor a slot");
        FUZZ_CHECK(got >= output && (got == output || got % (2 * MiB) == 0), "result " + fuzz::hex(got));
        FUZZ_CHECK(fake::console.compare(0, 11, "KASLR using") == 0, "console \"" + fake::console + "\"");
    }
    host::set_cpu(nullptr);
    host::set_port_model(nullptr);
    return 0;
}
