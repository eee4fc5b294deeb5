// ELF placement (elf_place_segments) over fuzzed payloads, against a
// reference of the placement rule and its limits: the header and the
// program-header table inside the payload, each PT_LOAD segment's source
// inside the payload and its destination inside the kernel's room, never
// moved upward.
//
// The kernel's room is a heap block of exactly image_size bytes (the larger
// of the payload's length and the run size), so a byte read or written
// outside it is a sanitizer report; the result must be the reference's bytes
// and message, also when placement stops half-way.
//
// Input: the run size beyond the payload (16 bits), then the payload.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "support.h"

namespace {

template <typename T> T field(const uint8_t* p, size_t off)
{
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

bool inside(uint64_t off, uint64_t size, uint64_t limit) { return off <= limit && size <= limit - off; }

// Places into room (image_size bytes, the payload first); the message of the
// stop, or "".
std::string reference(std::vector<uint8_t>& room, uint64_t output_len)
{
    const char* not_elf = "Kernel is not a valid ELF file";
    if (output_len < 64 || field<uint32_t>(room.data(), 0) != 0x464c457f)
        return not_elf;
    const uint64_t phoff = field<uint64_t>(room.data(), 0x20);
    const uint32_t phnum = field<uint16_t>(room.data(), 0x38);
    const uint64_t table = (uint64_t)phnum * 56;
    if (!inside(phoff, table, output_len))
        return not_elf;
    if (table >= BOOT_HEAP_SIZE) // the heap is empty: a block may not reach its end
        return "Failed to allocate space for phdrs";
    std::vector<uint8_t> phdrs(room.begin() + phoff, room.begin() + phoff + table);
    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t* ph = phdrs.data() + i * 56;
        if (field<uint32_t>(ph, 0) != 1)
            continue;
        uint64_t src = field<uint64_t>(ph, 8);
        uint64_t dst = field<uint64_t>(ph, 0x18) - 0x1000000;
        uint64_t size = field<uint64_t>(ph, 0x20);
        if (!inside(src, size, output_len) || !inside(dst, size, room.size()) || dst > src)
            return not_elf;
        std::memmove(room.data() + dst, room.data() + src, size);
    }
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint64_t extra = in.u16();
    const std::vector<uint8_t> payload = in.rest();
    const uint64_t output_len = payload.size();
    const uint64_t image_size = output_len + extra;

    std::vector<uint8_t> want(image_size, 0x5a);
    std::copy(payload.begin(), payload.end(), want.begin());
    std::vector<uint8_t> room = want; // exactly image_size bytes
    const std::string want_message = reference(want, output_len);

    test::Heap heap;
    uint8_t* output = room.empty() ? nullptr : room.data();
    static uint8_t nothing;
    if (!output)
        output = &nothing; // no byte of it may be read: output_len is 0
    std::string message = test::fatal_message([&] { elf_place_segments(output, output_len, image_size); });

    FUZZ_CHECK(message == want_message, "\"" + message + "\", want \"" + want_message + "\"");
    FUZZ_CHECK(room == want, "the placed bytes differ from the reference's");
    if (message.empty()) {
        FUZZ_CHECK(test::console == "Parsing ELF... ", "console \"" + test::console + "\"");
        void* b = heap_alloc(1);
        FUZZ_CHECK(b == heap.start(), "the program-header block was not released");
        heap_free(b);
    }
    return 0;
}
