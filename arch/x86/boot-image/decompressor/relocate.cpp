// Applies the kernel's relocation lists after a move away from its link
// address. The lists end the unpacked payload and are read backwards from its
// last word: the 32-bit list, the inverse 32-bit list, the 64-bit list, each
// closed by a zero word. An entry is the low 32 bits of the link-time virtual
// address of a field; the kernel's virtual base 0xffffffff81000000 maps to the
// first byte of the output.
#include "decompressor.h"

namespace {

const char msg_performing[] = "Performing relocations... ";
const char msg_not_needed[] = "No relocation needed... ";
const char msg_out_32[]     = "32-bit relocation outside of kernel!\n";
const char msg_out_inv[]    = "inverse 32-bit relocation outside of kernel!\n";
const char msg_out_64[]     = "64-bit relocation outside of kernel!\n";

template <typename T> T load(uint64_t address)
{
    T value;
    __builtin_memcpy(&value, (const void*)address, sizeof(value));
    return value;
}

template <typename T> void store(uint64_t address, T value)
{
    __builtin_memcpy((void*)address, &value, sizeof(value));
}

struct valid_range {
    uint64_t start;
    uint64_t len;
    // The whole field of `width` bytes at location lies in the range.
    bool holds(uint64_t location, uint64_t width) const
    {
        return location >= start && width <= len && location - start <= len - width;
    }
};

// Next entry going down from *word; a list must close before the output's
// first byte, or it is not a list.
uint32_t next_entry(uint64_t& word, const valid_range& range, const char* message)
{
    if (!range.holds(word, 4))
        fatal_error(message);
    uint32_t entry = load<uint32_t>(word);
    word -= 4;
    return entry;
}

} // namespace

void apply_relocation_lists(uint8_t* output, uint64_t output_len)
{
    uint64_t out = (uint64_t)output;
    uint64_t delta = out - KERNEL_LINK_ADDRESS;
    if (delta == 0) {
        console_write(msg_not_needed);
        return;
    }
    console_write(msg_performing);

    const valid_range range{out, output_len};
    uint32_t delta32 = (uint32_t)delta;
    uint64_t base = out + RELOC_MAP_CONSTANT;
    uint64_t word = out + output_len - 4;

    // 32-bit fields: the location is formed in 32 bits, then sign-extended,
    // so a field at or above 2 GiB falls outside the range.
    for (uint32_t e; (e = next_entry(word, range, msg_out_32)) != 0;) {
        uint64_t location = (uint64_t)(int64_t)(int32_t)(e + (uint32_t)base);
        if (!range.holds(location, 4))
            fatal_error(msg_out_32);
        store<uint32_t>(location, load<uint32_t>(location) + delta32);
    }
    for (uint32_t e; (e = next_entry(word, range, msg_out_inv)) != 0;) {
        uint64_t location = (uint64_t)(int64_t)(int32_t)e + base;
        if (!range.holds(location, 4))
            fatal_error(msg_out_inv);
        store<uint32_t>(location, load<uint32_t>(location) - delta32);
    }
    for (uint32_t e; (e = next_entry(word, range, msg_out_64)) != 0;) {
        uint64_t location = (uint64_t)(int64_t)(int32_t)e + base;
        if (!range.holds(location, 8))
            fatal_error(msg_out_64);
        store<uint64_t>(location, load<uint64_t>(location) + delta);
    }
}
