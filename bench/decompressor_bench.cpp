// The decompressor's unpacking, ELF placement and relocation on a kernel-sized
// payload (about 14 MiB of code-like bytes in four segments laid out as the
// image builder does, about 100,000 relocations; or, with --payload=, a real
// one such as the full-size test kernel's), and the system's zlib inflating
// the same deflate stream into the same buffer.
//
// The figures to compare: bytes_per_second of Decompressor/Unpack against
// SystemZlib/Inflate (goal: at least 0.9 of it), and Decompressor/Relocate,
// which should run at memory speed.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "decompressor.h"

// ---- what the decompressor's code calls outside itself ----
void console_write(const char*) {}
void fatal_error(const char* message)
{
    fprintf(stderr, "decompressor stopped: %s\n", message);
    abort();
}

namespace {

constexpr uint64_t KERNEL_VIRT = 0xffffffff81000000ull;
// The output lies where a randomised kernel would, below 2 GiB.
constexpr uint64_t OUTPUT_ADDRESS = 0x20000000;

struct Segment {
    uint64_t offset, dest, size;
};
// The real kernel's PT_LOAD layout: file offset, output offset, file size.
constexpr Segment segments[] = {
    {0x200000, 0x000000, 0x7ab000},
    {0xa00000, 0x800000, 0x085000},
    {0xc00000, 0x885000, 0x016c18},
    {0xc9c000, 0x89c000, 0x0e3000},
};
constexpr uint64_t ELF_FILE_SIZE = 0xd7f910;
constexpr uint32_t RELOCS_32 = 35000, RELOCS_INV = 2000, RELOCS_64 = 63000;

uint32_t rng_state = 12345;
uint32_t next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

// Instruction-like bytes: frequent short patterns, immediates, some noise.
void fill_code(uint8_t* p, size_t n)
{
    static const uint8_t ops[][6] = {
        {0x48, 0x89, 0xe5, 0x41, 0x57, 0x53}, {0x48, 0x8b, 0x45, 0xf8, 0x90, 0x90},
        {0xe8, 0, 0, 0, 0, 0x85},             {0x5b, 0x41, 0x5f, 0x5d, 0xc3, 0xcc},
        {0x0f, 0x1f, 0x44, 0x00, 0x00, 0x66}, {0x48, 0xc7, 0xc0, 0x01, 0x00, 0x00},
        {0x48, 0x83, 0xec, 0x28, 0x89, 0x7d}, {0x74, 0x0a, 0x31, 0xc0, 0xeb, 0x05},
    };
    size_t i = 0;
    while (i < n) {
        uint32_t r = next_random();
        size_t len = 2 + r % 5;
        for (size_t k = 0; k < len && i < n; k++)
            p[i++] = ops[(r >> 3) % 8][k];
        if ((r >> 8) % 3 == 0)
            for (int k = 0; k < 2 && i < n; k++)
                p[i++] = (uint8_t)(next_random() & ((r >> 12) % 2 ? 0xff : 0x0f));
    }
}

struct Payload {
    std::vector<uint8_t> unpacked; // ELF file + relocation lists
    std::vector<uint8_t> member;   // its gzip member
    size_t deflate_offset = 10;    // first deflate byte in the member
    uint32_t relocations = 0;
    uint64_t relocated_bytes = 0;  // fields the lists name: 4 bytes each, 8 for the 64-bit list
    uint64_t moved = 0;            // bytes the placement moves
    uint64_t image_size = 0;       // memory from the output address: larger of output and run size

    // The synthetic payload, or the one in `path` (a payload.gz, or an image
    // whose payload is taken from its header).
    explicit Payload(const char* path)
    {
        if (path)
            load(path);
        else
            generate();
        measure();
    }

    void generate()
    {
        std::vector<uint8_t> f(ELF_FILE_SIZE, 0);
        memcpy(f.data(), "\x7f" "ELF", 4);
        uint64_t phoff = 64;
        uint16_t phnum = 4;
        memcpy(&f[0x20], &phoff, 8);
        memcpy(&f[0x38], &phnum, 2);
        for (int i = 0; i < 4; i++) {
            uint8_t* ph = &f[64 + 56 * i];
            uint32_t type = 1;
            uint64_t paddr = 0x1000000 + segments[i].dest;
            memcpy(ph, &type, 4);
            memcpy(ph + 8, &segments[i].offset, 8);
            memcpy(ph + 0x18, &paddr, 8);
            memcpy(ph + 0x20, &segments[i].size, 8);
            fill_code(&f[segments[i].offset], segments[i].size);
        }
        // Relocated fields in the first (text) segment, as placed.
        auto entries = [&](uint32_t count, uint32_t width) {
            std::vector<uint32_t> list;
            for (uint32_t k = 0; k < count; k++) {
                uint64_t at = (next_random() % (segments[0].size - 8)) & ~(uint64_t)3;
                (void)width;
                list.push_back((uint32_t)(KERNEL_VIRT + at));
            }
            std::sort(list.begin(), list.end());
            return list;
        };
        std::vector<uint32_t> words = {0};
        for (uint32_t e : entries(RELOCS_64, 8))
            words.push_back(e);
        words.push_back(0);
        for (uint32_t e : entries(RELOCS_INV, 4))
            words.push_back(e);
        words.push_back(0);
        for (uint32_t e : entries(RELOCS_32, 4))
            words.push_back(e);
        size_t lists_at = f.size();
        f.resize(f.size() + 4 * words.size());
        memcpy(&f[lists_at], words.data(), 4 * words.size());
        unpacked = std::move(f);

        member = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
        z_stream s{};
        deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        std::vector<uint8_t> packed(deflateBound(&s, unpacked.size()));
        s.next_in = unpacked.data();
        s.avail_in = (uInt)unpacked.size();
        s.next_out = packed.data();
        s.avail_out = (uInt)packed.size();
        if (deflate(&s, Z_FINISH) != Z_STREAM_END)
            abort();
        packed.resize(s.total_out);
        deflateEnd(&s);
        member.insert(member.end(), packed.begin(), packed.end());
        uint32_t crc = (uint32_t)crc32(0, unpacked.data(), (uInt)unpacked.size());
        uint32_t isize = (uint32_t)unpacked.size();
        member.insert(member.end(), (uint8_t*)&crc, (uint8_t*)&crc + 4);
        member.insert(member.end(), (uint8_t*)&isize, (uint8_t*)&isize + 4);
    }

    void load(const char* path)
    {
        FILE* f = fopen(path, "rb");
        if (!f) {
            fprintf(stderr, "cannot read %s\n", path);
            exit(1);
        }
        std::vector<uint8_t> file;
        uint8_t buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            file.insert(file.end(), buf, buf + n);
        fclose(f);
        size_t start = 0, length = file.size();
        if (file.size() > 0x250 && file[0] == 'M' && file[1] == 'Z') { // an image: its header names the payload
            uint32_t offset, len;
            memcpy(&offset, &file[0x248], 4);
            memcpy(&len, &file[0x24c], 4);
            start = (size_t)(file[0x1f1] + 1) * 512 + offset;
            length = len;
        }
        if (start + length > file.size() || length < 18 || file[start] != 0x1f || file[start + 1] != 0x8b ||
            file[start + 3] != 0) {
            fprintf(stderr, "%s: no gzip member with a plain header (FLG 0) where one should be\n", path);
            exit(1);
        }
        member.assign(file.begin() + start, file.begin() + start + length);
        uint32_t isize;
        memcpy(&isize, &member[member.size() - 4], 4);
        unpacked.resize(isize);
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = member.data() + deflate_offset;
        z.avail_in = (uInt)(member.size() - deflate_offset);
        z.next_out = unpacked.data();
        z.avail_out = (uInt)unpacked.size();
        int result = inflate(&z, Z_FINISH);
        bool whole = z.total_out == unpacked.size();
        inflateEnd(&z);
        if (result != Z_STREAM_END || !whole) {
            fprintf(stderr, "%s: the payload does not inflate to its ISIZE\n", path);
            exit(1);
        }
    }

    // What the placement moves and the lists name, read back as the
    // decompressor reads them: program headers from the ELF header, lists
    // from the end.
    void measure()
    {
        uint64_t phoff;
        uint16_t phnum;
        memcpy(&phoff, &unpacked[0x20], 8);
        memcpy(&phnum, &unpacked[0x38], 2);
        uint64_t extent = 0;
        for (uint16_t i = 0; i < phnum; i++) {
            const uint8_t* ph = &unpacked[phoff + 56 * (uint64_t)i];
            uint32_t type;
            uint64_t paddr, filesz, memsz;
            memcpy(&type, ph, 4);
            memcpy(&paddr, ph + 0x18, 8);
            memcpy(&filesz, ph + 0x20, 8);
            memcpy(&memsz, ph + 0x28, 8);
            if (type != 1)
                continue;
            moved += filesz;
            // The synthetic payload leaves p_memsz 0: its file size counts.
            extent = std::max(extent, paddr - 0x1000000 + std::max(filesz, memsz));
        }
        image_size = std::max<uint64_t>(unpacked.size(), extent);
        size_t pos = unpacked.size();
        const unsigned width[] = {4, 4, 8};
        for (unsigned w : width) {
            for (;;) {
                pos -= 4;
                uint32_t e;
                memcpy(&e, &unpacked[pos], 4);
                if (e == 0)
                    break;
                relocations++;
                relocated_bytes += w;
            }
        }
    }
};

const char* payload_path = nullptr;

const Payload& payload()
{
    static const Payload p(payload_path);
    return p;
}

// The output region at its fixed address, and the boot heap.
uint8_t* output_region()
{
    static uint8_t* region = [] {
        size_t size = (payload().image_size + 0x1fffff) & ~(size_t)0x1fffff;
        void* p = mmap((void*)OUTPUT_ADDRESS, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != (void*)OUTPUT_ADDRESS) {
            fprintf(stderr, "cannot map the output at %#llx\n", (unsigned long long)OUTPUT_ADDRESS);
            abort();
        }
        memset(p, 0, size); // fault the pages in before timing
        return (uint8_t*)p;
    }();
    return region;
}

void start_heap()
{
    static std::vector<uint8_t> heap(BOOT_HEAP_SIZE);
    boot_heap_start = heap.data();
    boot_heap_end = heap.data() + heap.size();
    heap_reset();
}

// Set when a run's output is not the payload's bytes; main then fails.
bool wrong_output;

// The output region filled with a pattern no payload holds, so that a path
// that writes too little or nothing at all cannot pass on what an earlier
// run left there.
void poison_output(uint8_t* out, size_t size) { memset(out, 0xa5, size); }

void expect_unpacked(benchmark::State& state, const uint8_t* out, const char* what)
{
    const Payload& p = payload();
    if (memcmp(out, p.unpacked.data(), p.unpacked.size()) != 0) {
        wrong_output = true;
        state.SkipWithError(what);
    }
}

void report(benchmark::State& state)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)payload().unpacked.size());
    state.counters["compressed_MiB"] = (double)payload().member.size() / (1 << 20);
    state.counters["unpacked_MiB"] = (double)payload().unpacked.size() / (1 << 20);
}

void Decompressor_Unpack(benchmark::State& state)
{
    const Payload& p = payload();
    uint8_t* out = output_region();
    poison_output(out, p.unpacked.size());
    for (auto _ : state) {
        start_heap();
        gzip_unpack(p.member.data(), p.member.size(), out, p.unpacked.size());
        benchmark::DoNotOptimize(out[0]);
    }
    expect_unpacked(state, out, "the decompressor's output differs from the payload");
    report(state);
}

void SystemZlib_Inflate(benchmark::State& state)
{
    const Payload& p = payload();
    uint8_t* out = output_region();
    poison_output(out, p.unpacked.size());
    bool failed = false;
    for (auto _ : state) {
        z_stream s{};
        inflateInit2(&s, -15);
        s.next_in = (Bytef*)p.member.data() + p.deflate_offset;
        s.avail_in = (uInt)(p.member.size() - p.deflate_offset);
        s.next_out = out;
        s.avail_out = (uInt)p.unpacked.size();
        int result = inflate(&s, Z_NO_FLUSH);
        inflateEnd(&s);
        failed = failed || result != Z_STREAM_END || s.total_out != p.unpacked.size();
        benchmark::DoNotOptimize(out[0]);
    }
    if (failed) {
        wrong_output = true;
        state.SkipWithError("system zlib did not inflate the whole stream");
    } else {
        expect_unpacked(state, out, "system zlib's output differs from the payload");
    }
    report(state);
}

void Decompressor_UnpackPlaceRelocate(benchmark::State& state)
{
    const Payload& p = payload();
    uint8_t* out = output_region();
    for (auto _ : state) {
        start_heap();
        gzip_unpack(p.member.data(), p.member.size(), out, p.unpacked.size());
        elf_place_segments(out, p.unpacked.size(), p.image_size);
        apply_relocation_lists(out, p.unpacked.size());
        benchmark::DoNotOptimize(out[0]);
    }
    report(state);
}

void Decompressor_Place(benchmark::State& state)
{
    const Payload& p = payload();
    uint8_t* out = output_region();
    memcpy(out, p.unpacked.data(), p.unpacked.size());
    for (auto _ : state) {
        // The first segment lands on the header: put the header page back.
        memcpy(out, p.unpacked.data(), 0x1000);
        start_heap();
        elf_place_segments(out, p.unpacked.size(), p.image_size);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)p.moved);
}

void Decompressor_Relocate(benchmark::State& state)
{
    const Payload& p = payload();
    uint8_t* out = output_region();
    memcpy(out, p.unpacked.data(), p.unpacked.size());
    for (auto _ : state) {
        // Patching the same fields again costs the same; the lists stay intact.
        apply_relocation_lists(out, p.unpacked.size());
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * p.relocations);
    // Bytes touched: each list word read and each field read and written.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(4 * (p.relocations + 3) + 2 * p.relocated_bytes));
}

} // namespace

BENCHMARK(Decompressor_Unpack)->Unit(benchmark::kMillisecond);
BENCHMARK(SystemZlib_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(Decompressor_UnpackPlaceRelocate)->Unit(benchmark::kMillisecond);
BENCHMARK(Decompressor_Place)->Unit(benchmark::kMillisecond);
BENCHMARK(Decompressor_Relocate)->Unit(benchmark::kMicrosecond);

// --payload=FILE (a payload.gz or an image, e.g. build/ovrin-large.img)
// measures that payload instead of the synthetic one; the other arguments
// are Google Benchmark's. A run whose output was wrong fails.
int main(int argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--payload=", 10) == 0)
            payload_path = argv[i] + 10;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    fprintf(stderr, "payload: %s, %zu bytes unpacked from %zu, %u relocations\n",
            payload_path ? payload_path : "synthetic", payload().unpacked.size(), payload().member.size(),
            payload().relocations);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return wrong_output ? 1 : 0;
}
