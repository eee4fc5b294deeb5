// The builder's `check` (check_image) over fuzzed image files: it reads
// nothing outside the file, tests at least the file's size, and an image it
// passes is one the decompressor unpacks, places and relocates without a
// fatal stop (the payload inflated, placed and relocated at a randomised
// address below 2 GiB, as at boot).
//
// Input: a byte whose low bit has the trailing CRC-32 made right before the
// check (so that other changes get past it), then the image.
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "bytes.h"
#include "check.h"
#include "crc32.h"
#include "elf_file.h"
#include "fuzz_support.h"
#include "image_layout.h"
#include "payload.h"
#include "support.h"

using namespace mkimage;

namespace {

constexpr uint64_t OUTPUT = 0x3000000; // a randomised load address: delta 0x2000000
constexpr uint64_t ROOM = 0x4000000;   // 64 MiB for the unpacked kernel

uint8_t* output_memory()
{
    static uint8_t* p = [] {
        void* m = mmap((void*)OUTPUT, ROOM, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != (void*)OUTPUT)
            fuzz::fail(__FILE__, __LINE__, "cannot map the output at " + fuzz::hex(OUTPUT));
        return (uint8_t*)m;
    }();
    return p;
}

void boot(const Bytes& img, const CheckReport& r)
{
    const uint64_t setup_part = (uint64_t(img[HDR_OFFSET(setup_sects)]) + 1) * SECTOR_SIZE;
    const uint64_t poff = get32(&img[HDR_OFFSET(payload_offset)]);
    const uint64_t plen = get32(&img[HDR_OFFSET(payload_length)]);
    const uint8_t* gz = &img[setup_part + poff];
    const uint64_t output_len = get32(gz + plen - 4); // ISIZE, which check compared

    Bytes inflated;
    std::string err;
    FUZZ_CHECK(gunzip_member(Bytes(gz, gz + plen), inflated, err), "check passed a payload that does not inflate");
    ElfFile k;
    FUZZ_CHECK(k.parse(Bytes(inflated.begin(), inflated.begin() + r.elf_length), "kernel", true, err), err);
    const uint64_t run_size = kernel_run_size(k);
    const uint64_t image_size = run_size > output_len ? run_size : output_len;
    if (image_size > ROOM)
        return;

    uint8_t* out = output_memory();
    test::Heap heap;
    std::string message = test::fatal_message([&] {
        gzip_unpack(gz, plen, out, output_len);
        elf_place_segments(out, output_len, image_size);
        apply_relocation_lists(out, output_len);
    });
    FUZZ_CHECK(message.empty(), "check passed an image whose boot stops with \"" + message + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const bool fix_crc = in.u8() & 1;
    Bytes img = in.rest();
    if (fix_crc && img.size() >= 4)
        put32(&img[img.size() - 4], image_crc(img.data(), img.size() - 4));

    const CheckReport r = check_image(img);
    FUZZ_CHECK(r.checked > 0, "nothing checked");
    if (r.ok())
        boot(img, r);
    return 0;
}
