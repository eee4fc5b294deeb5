// The three relocation lists with their range checks
// (apply_relocation_lists) over fuzzed payloads, against a reference of the
// formulas, at output addresses below 2 GiB where the formulas hold (mapped
// at fixed addresses, as the machine would use them).
//
// Only the payload's own bytes are addressable: what lies around it in the
// mapping is poisoned for AddressSanitizer, so a field patched or an entry
// read outside the payload is a report. Every patch and the stop (its
// message) must be the reference's, also when a list stops half-way.
//
// Input: which output address (one byte), then the payload; its last bytes
// are the lists.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "support.h"

namespace {

// Delta 0; small deltas; one near 2 GiB, where the 32-bit list's sum no
// longer names the output.
const uint64_t outputs[] = {0x1000000, 0x1200000, 0x3000000, 0x40000000, 0x7f000000};
constexpr uint64_t GUARD = 0x1000;
constexpr uint64_t ROOM = 0x100000; // the longest payload

uint8_t* mapping(uint64_t output)
{
    void* p = mmap((void*)(output - GUARD), ROOM + 2 * GUARD, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != (void*)(output - GUARD))
        fuzz::fail(__FILE__, __LINE__, "cannot map the output at " + fuzz::hex(output));
    return (uint8_t*)p + GUARD;
}

template <typename T> T get(const std::vector<uint8_t>& b, uint64_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <typename T> void put(std::vector<uint8_t>& b, uint64_t off, T v) { std::memcpy(b.data() + off, &v, sizeof v); }

// Applies the lists to b as if it lay at output; the message of the stop or "".
std::string reference(std::vector<uint8_t>& b, uint64_t output)
{
    const uint64_t len = b.size();
    const uint64_t delta = output - 0x1000000;
    const uint64_t base = output + 0x7f000000;
    // The field [location, location + width) inside the payload: its offset.
    auto offset_of = [&](uint64_t location, uint64_t width, uint64_t* off) {
        if (location < output || width > len || location - output > len - width)
            return false;
        *off = location - output;
        return true;
    };
    int64_t word = (int64_t)len - 4; // offset of the next entry, going down
    const char* messages[] = {"32-bit relocation outside of kernel!\n", "inverse 32-bit relocation outside of kernel!\n",
                              "64-bit relocation outside of kernel!\n"};
    for (int list = 0; list < 3; list++) {
        for (;;) {
            if (word < 0)
                return messages[list]; // the list runs past the payload's start
            uint32_t e = get<uint32_t>(b, (uint64_t)word);
            word -= 4;
            if (e == 0)
                break;
            uint64_t location = list == 0 ? (uint64_t)(int64_t)(int32_t)(e + (uint32_t)base)
                                          : (uint64_t)(int64_t)(int32_t)e + base;
            uint64_t off;
            if (!offset_of(location, list == 2 ? 8 : 4, &off))
                return messages[list];
            if (list == 0)
                put<uint32_t>(b, off, get<uint32_t>(b, off) + (uint32_t)delta);
            else if (list == 1)
                put<uint32_t>(b, off, get<uint32_t>(b, off) - (uint32_t)delta);
            else
                put<uint64_t>(b, off, get<uint64_t>(b, off) + delta);
        }
    }
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint64_t output = outputs[in.below8(sizeof outputs / sizeof outputs[0])];
    std::vector<uint8_t> payload = in.rest();
    if (payload.size() > ROOM)
        payload.resize(ROOM);
    const uint64_t len = payload.size();

    static uint8_t* maps[sizeof outputs / sizeof outputs[0]];
    size_t which = 0;
    while (outputs[which] != output)
        which++;
    if (!maps[which])
        maps[which] = mapping(output);
    uint8_t* out = maps[which];
    ASAN_UNPOISON_MEMORY_REGION(out - GUARD, ROOM + 2 * GUARD);
    if (len)
        std::memcpy(out, payload.data(), len);
    ASAN_POISON_MEMORY_REGION(out - GUARD, GUARD);
    ASAN_POISON_MEMORY_REGION(out + len, ROOM + GUARD - len);

    std::vector<uint8_t> want = payload;
    const std::string want_message = output == 0x1000000 ? "" : reference(want, output);

    std::string message = test::fatal_message([&] { apply_relocation_lists(out, len); });
    const std::string console = test::console;
    ASAN_UNPOISON_MEMORY_REGION(out - GUARD, ROOM + 2 * GUARD);

    FUZZ_CHECK(message == want_message, "\"" + message + "\", want \"" + want_message + "\"");
    FUZZ_CHECK(len == 0 || std::memcmp(out, want.data(), len) == 0, "the patched bytes differ from the reference's");
    const std::string first = output == 0x1000000 ? "No relocation needed... " : "Performing relocations... ";
    FUZZ_CHECK(console.compare(0, first.size(), first) == 0, "console \"" + console + "\"");
    return 0;
}
