// Leaving the firmware and converting its memory map to e820 (exit_boot)
// over fuzzed maps: descriptor sizes of 40, 48 and 64 bytes, any types,
// adjacent and overlapping ranges, more than 128 entries, pool blocks that
// show in the map, a firmware that refuses the first key; a loader's
// setup_data chain before it.
//
// Ranges that run past 2^64 (huge page counts, starts near the top) are
// cut at the top of memory.
//
// Properties: once the boot services have ended the conversion succeeds;
// efi_info names the map the firmware gave last; the page's entries and the
// type-1 record behind every other setup_data record are that map converted
// and merged by the reference (from the types table and the merge rule); the
// loader's records stay as they were.
//
// Input: descriptor size, pool blocks in the map, refusals, loader records,
// the number of descriptors, then each one (form, type, start, pages).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_efi.h"

namespace {

uint32_t e820_type(uint32_t t)
{
    static const uint8_t types[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return t < 15 ? types[t] : 0;
}

std::vector<e820_entry> reference(const uint8_t* map, uint64_t map_size, uint64_t descriptor_size)
{
    std::vector<e820_entry> out;
    const uint32_t n = (uint32_t)(map_size / descriptor_size);
    for (uint32_t i = 0; i < n; i++) {
        efi_memory_descriptor d;
        std::memcpy(&d, map + (uint64_t)i * descriptor_size, sizeof d);
        const uint32_t type = e820_type(d.type);
        if (!type)
            continue;
        // Ends in 128 bits: a range past the top of memory ends at its last
        // address, 2^64 - 1, as the placement routines end it.
        const unsigned __int128 top = ~0ull;
        const unsigned __int128 end = std::min(top, (unsigned __int128)d.physical_start +
                                                        (unsigned __int128)d.number_of_pages * EFI_PAGE_SIZE);
        const uint64_t bytes = (uint64_t)(end - d.physical_start);
        if (!out.empty() && out.back().type == type &&
            (unsigned __int128)out.back().addr + out.back().size == d.physical_start) {
            out.back().size += bytes;
            continue;
        }
        out.push_back({d.physical_start, bytes, type});
    }
    return out;
}

std::string show(const e820_entry& e)
{
    return fuzz::hex(e.addr) + "+" + fuzz::hex(e.size) + " type " + std::to_string(e.type);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::EfiRig rig;
    auto& fw = rig.fw;
    static const uint32_t sizes[] = {40, 48, 64};
    fw.descriptor_size = sizes[in.below8(3)];
    const uint8_t how = in.u8();
    fw.pool_in_map = how & 1;
    fw.map_changes_before_exit = (how >> 1) & 3;

    // The loader's records: up to three, in host memory.
    static setup_data loader_records[3];
    const unsigned records = (how >> 3) % 4;
    static boot_params page;
    page = {};
    page.sentinel = 0;
    for (unsigned i = 0; i < records; i++) {
        loader_records[i] = {i + 1 < records ? (uint64_t)(uintptr_t)&loader_records[i + 1] : 0, 3 + i, 16u * i};
        if (i == 0)
            page.hdr.setup_data = (uint64_t)(uintptr_t)&loader_records[0];
    }
    setup_data before[3];
    std::memcpy(before, loader_records, sizeof before);
    // The loader's records as they must stay; the last one's next may come
    // to name the type-1 record.
    auto records_kept = [&](bool extended) {
        for (unsigned i = 0; i < records; i++) {
            const setup_data& r = loader_records[i];
            const bool last = i + 1 == records;
            if (r.type != before[i].type || r.len != before[i].len || (!(last && extended) && r.next != before[i].next))
                return false;
        }
        return true;
    };

    fw.map.clear();
    const unsigned count = in.u16() % 400;
    for (unsigned i = 0; i < count && !in.empty(); i++) {
        const uint8_t form = in.u8();
        host::efi::Region r{};
        r.type = in.u8() % 20;
        if (form & 1 && !fw.map.empty())
            r.start = fw.map.back().end(); // adjacent: merges when the types agree
        else if (form & 2)
            r.start = in.u64();
        else
            r.start = (uint64_t)in.u32() << 12;
        r.pages = (form & 4) ? in.u64() : in.u16();
        r.attribute = in.u8();
        fw.map.push_back(r);
    }

    bool ended = false;
    const efi_status_t status = exit_boot(fw.image_handle, &page, &ended);
    FUZZ_CHECK(ended == fw.exited, "services_ended does not say whether ExitBootServices succeeded");
    if (!ended) {
        FUZZ_CHECK(status != EFI_SUCCESS, "success without ExitBootServices");
        FUZZ_CHECK(records_kept(false), "a loader record changed");
        return 0;
    }
    FUZZ_CHECK(status == EFI_SUCCESS, "the conversion failed after ExitBootServices: " + fuzz::hex(status));

    const efi_info& ei = page.efi_info;
    FUZZ_CHECK(ei.efi_loader_signature == EFI64_LOADER_SIGNATURE, "efi_info signature");
    FUZZ_CHECK(ei.efi_memdesc_size == fw.descriptor_size, "efi_info descriptor size");
    const uint8_t* map = (const uint8_t*)(uintptr_t)((uint64_t)ei.efi_memmap_hi << 32 | ei.efi_memmap);
    FUZZ_CHECK(fw.pools.count((uintptr_t)map), "efi_info names no live pool block");
    FUZZ_CHECK(ei.efi_memmap_size / fw.descriptor_size >= fw.map.size(), "efi_info's map is shorter than the firmware's");
    for (size_t i = 0; i < fw.map.size(); i++) {
        efi_memory_descriptor d;
        std::memcpy(&d, map + i * fw.descriptor_size, sizeof d);
        FUZZ_CHECK(d.type == fw.map[i].type && d.physical_start == fw.map[i].start && d.number_of_pages == fw.map[i].pages,
                   "descriptor " + std::to_string(i) + " of efi_info's map is not the firmware's");
    }
    FUZZ_CHECK(page.alt_mem_k == 0x8000, "alt_mem_k");

    const std::vector<e820_entry> want = reference(map, ei.efi_memmap_size, fw.descriptor_size);
    std::vector<e820_entry> got(page.e820_map, page.e820_map + page.e820_entries);
    FUZZ_CHECK(records_kept(want.size() > E820_MAX_ENTRIES), "a loader record changed");
    // The chain: the loader's records, then the type-1 record when needed.
    const setup_data* last = nullptr;
    unsigned walked = 0;
    for (const setup_data* p = (const setup_data*)(uintptr_t)page.hdr.setup_data; p;
         p = (const setup_data*)(uintptr_t)p->next, walked++) {
        FUZZ_CHECK(walked <= records, "the chain is longer than the loader's records and one more");
        last = p;
    }
    if (want.size() > E820_MAX_ENTRIES) {
        FUZZ_CHECK(walked == records + 1 && last->type == SETUP_DATA_E820, "no type-1 record at the chain's end");
        FUZZ_CHECK(last->len == 20 * (want.size() - E820_MAX_ENTRIES), "the type-1 record's length");
        const e820_entry* more = (const e820_entry*)last->data;
        got.insert(got.end(), more, more + last->len / 20);
    } else {
        FUZZ_CHECK(walked == records, "a type-1 record for a map that fits the page");
    }
    FUZZ_CHECK(got.size() == want.size(), std::to_string(got.size()) + " entries, want " + std::to_string(want.size()));
    for (size_t i = 0; i < want.size(); i++)
        FUZZ_CHECK(std::memcmp(&got[i], &want[i], sizeof got[i]) == 0,
                   "entry " + std::to_string(i) + " " + show(got[i]) + ", want " + show(want[i]));
    return 0;
}
