// The builder's ELF reader (ElfFile) and its kernel checks over fuzzed
// files: a file the reader accepts describes nothing outside itself, and a
// kernel the builder accepts (check_kernel_layout, extract_relocations) is
// one the decompressor boots as the builder promised. The payload is made
// as the builder makes it (boot_elf_bytes and the encoded lists) at an
// output address below 2 GiB other than the link address; the decompressor
// must place it with every loadable segment at its physical address holding
// its file bytes, and relocate it without a stop, each listed field moved by
// the delta (by a reference that applies the builder's lists).
//
// Input: a byte whose low bit selects ELF64 (else ELF32), then the file.
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "elf_file.h"
#include "fuzz_support.h"
#include "payload.h"
#include "support.h"

using namespace mkimage;

namespace {

bool in_file(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Too large to place in a fuzzing process; the builder's own limit is 2 GiB.
constexpr uint64_t PLACEMENT_LIMIT = 16ull << 20;
constexpr uint64_t OUTPUT = 0x5000000; // a randomised load address: delta 0x4000000

uint8_t* output_memory()
{
    static uint8_t* p = [] {
        void* m = mmap((void*)OUTPUT, PLACEMENT_LIMIT, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != (void*)OUTPUT)
            fuzz::fail(__FILE__, __LINE__, "cannot map the output at " + fuzz::hex(OUTPUT));
        return (uint8_t*)m;
    }();
    return p;
}

// The lists applied to the placed bytes in the driver's order (each list
// from its last entry down); an entry names output offset e - 0x81000000.
void relocate_reference(uint8_t* b, const RelocLists& lists)
{
    const uint64_t delta = OUTPUT - kKernelLoadAddress;
    for (auto e = lists.r32.rbegin(); e != lists.r32.rend(); ++e)
        put32(b + (*e - 0x81000000u), get32(b + (*e - 0x81000000u)) + (uint32_t)delta);
    for (auto e = lists.inv32.rbegin(); e != lists.inv32.rend(); ++e)
        put32(b + (*e - 0x81000000u), get32(b + (*e - 0x81000000u)) - (uint32_t)delta);
    for (auto e = lists.r64.rbegin(); e != lists.r64.rend(); ++e)
        put64(b + (*e - 0x81000000u), get64(b + (*e - 0x81000000u)) + delta);
}

void boot_as_the_decompressor(const ElfFile& k, const Bytes& file, const RelocLists& lists)
{
    Bytes payload = boot_elf_bytes(k, file);
    FUZZ_CHECK(payload.size() <= file.size(), "the kept bytes run past the file");
    const Bytes encoded = encode_lists(lists);
    payload.insert(payload.end(), encoded.begin(), encoded.end());
    const uint64_t output_len = payload.size();
    const uint64_t run_size = kernel_run_size(k);
    const uint64_t image_size = run_size > output_len ? run_size : output_len;
    if (image_size > PLACEMENT_LIMIT)
        return;
    uint8_t* out = output_memory();
    std::memset(out, 0, image_size);
    std::memcpy(out, payload.data(), output_len);

    test::Heap heap;
    std::string message = test::fatal_message([&] { elf_place_segments(out, output_len, image_size); });
    FUZZ_CHECK(message.empty(), "the builder accepts the kernel, placement stops with \"" + message + "\"");
    for (const ElfSegment& s : k.segments()) {
        if (s.type != kPtLoad)
            continue;
        const uint64_t dst = s.paddr - kKernelLoadAddress;
        FUZZ_CHECK(std::memcmp(out + dst, file.data() + s.offset, s.filesz) == 0,
                   "segment at physical " + fuzz::hex(s.paddr) + " does not hold its file bytes after placement");
    }

    std::vector<uint8_t> want(out, out + output_len);
    relocate_reference(want.data(), lists);
    message = test::fatal_message([&] { apply_relocation_lists(out, output_len); });
    FUZZ_CHECK(message.empty(), "the builder accepts the kernel, relocation stops with \"" + message + "\"");
    FUZZ_CHECK(std::memcmp(out, want.data(), output_len) == 0, "the relocated kernel differs from its lists' reference");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const bool want64 = in.u8() & 1;
    const Bytes file = in.rest();

    ElfFile k;
    std::string err;
    if (!k.parse(file, "kernel", want64, err)) {
        FUZZ_CHECK(err.compare(0, 8, "kernel: ") == 0, "a refusal that does not name the file: " + err);
        return 0;
    }
    FUZZ_CHECK(k.described_length() <= file.size(), "described length " + fuzz::hex(k.described_length()));
    for (const ElfSegment& s : k.segments())
        FUZZ_CHECK(in_file(s.offset, s.filesz, file.size()), "a segment outside the file");
    for (const ElfSection& s : k.sections())
        FUZZ_CHECK(s.type == kShtNull || s.type == kShtNobits || in_file(s.offset, s.size, file.size()),
                   "a section outside the file");
    for (const ElfSymbol& s : k.symbols())
        FUZZ_CHECK(s.shndx == kShnUndef || s.shndx >= kShnLoReserve || s.shndx < k.sections().size(),
                   "a symbol in a section the file lacks");
    (void)k.symbol("startup_64");

    std::vector<ElfReloc> relocs;
    if (k.relocations(relocs, err)) {
        for (const ElfReloc& r : relocs) {
            FUZZ_CHECK(r.target >= k.sections().data() && r.target < k.sections().data() + k.sections().size(),
                       "a relocation's section is not one of the file's");
            FUZZ_CHECK(!r.symbol || (r.symbol >= k.symbols().data() && r.symbol < k.symbols().data() + k.symbols().size()),
                       "a relocation's symbol is not one of the file's");
            (void)x86_64_reloc_name(r.type);
        }
    }
    if (!want64)
        return 0;

    RelocLists lists;
    if (!check_kernel_layout(k).empty() || !extract_relocations(k, lists).empty())
        return 0;
    for (const auto* l : {&lists.r32, &lists.inv32, &lists.r64})
        for (uint32_t e : *l)
            FUZZ_CHECK(e >= 0x81000000u, "a listed field below the kernel's virtual base");
    const std::string inside = lists_inside_kernel(k, lists);
    FUZZ_CHECK(inside.empty(), "the builder's own lists: " + inside);
    // The boot moves a field once per entry: no two may share a byte.
    const std::string disjoint = lists_disjoint(lists);
    FUZZ_CHECK(disjoint.empty(), "the builder's own lists: " + disjoint);
    boot_as_the_decompressor(k, file, lists);
    return 0;
}
