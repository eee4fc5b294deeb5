// The builder's ELF reader (ElfFile) and its kernel checks over fuzzed
// files: a file the reader accepts describes nothing outside itself, and a
// kernel the builder accepts (check_kernel_layout) is one the decompressor
// places as the builder promised: unpacked from the bytes the builder keeps
// (boot_elf_bytes), every loadable segment ends up at its physical address
// with its file bytes.
//
// Input: a byte whose low bit selects ELF64 (else ELF32), then the file.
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
constexpr uint64_t PLACEMENT_LIMIT = 64ull << 20;

void place_as_the_decompressor(const ElfFile& k, const Bytes& file)
{
    const Bytes boot = boot_elf_bytes(k, file);
    FUZZ_CHECK(boot.size() <= file.size(), "the kept bytes run past the file");
    const uint64_t run_size = kernel_run_size(k);
    if (run_size > PLACEMENT_LIMIT)
        return;
    // The unpacked payload is the kept bytes and the lists after them; the
    // lists play no part in placement.
    const uint64_t output_len = boot.size() + 12;
    const uint64_t image_size = run_size > output_len ? run_size : output_len;
    std::vector<uint8_t> room(image_size, 0);
    std::copy(boot.begin(), boot.end(), room.begin());

    test::Heap heap;
    std::string message = test::fatal_message([&] { elf_place_segments(room.data(), output_len, image_size); });
    FUZZ_CHECK(message.empty(), "the builder accepts the kernel, the decompressor stops with \"" + message + "\"");
    for (const ElfSegment& s : k.segments()) {
        if (s.type != kPtLoad)
            continue;
        const uint64_t dst = s.paddr - kKernelLoadAddress;
        FUZZ_CHECK(std::memcmp(room.data() + dst, file.data() + s.offset, s.filesz) == 0,
                   "segment at physical " + fuzz::hex(s.paddr) + " does not hold its file bytes after placement");
    }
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
    if (extract_relocations(k, lists).empty())
        for (const auto* l : {&lists.r32, &lists.inv32, &lists.r64})
            for (uint32_t e : *l)
                FUZZ_CHECK(e >= 0x80000000u, "a listed field below the top 2 GiB");
    if (check_kernel_layout(k).empty())
        place_as_the_decompressor(k, file);
    return 0;
}
