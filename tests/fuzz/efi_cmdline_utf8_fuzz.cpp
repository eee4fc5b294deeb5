// The load options in UTF-16 to the UTF-8 command line
// (efi_cmdline_to_utf8) over fuzzed options, against a reference written
// from RFC 3629 and the stub's rules: the units up to the first 0 or line
// feed (at most LoadOptionsSize / 2 of them), surrogate pairs as one
// character, a lone surrogate as U+FFFD; the byte count is the estimate, and
// the text with its NUL never exceeds it.
//
// The options are a heap block of exactly LoadOptionsSize bytes, so a unit
// read beyond them is a sanitizer report.
//
// Input: a byte whose low bit gives no options at all, then the options'
// bytes (an odd count leaves a last byte that is not read).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_efi.h"

namespace {

void put(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xc0 | cp >> 6);
        out += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += (char)(0xe0 | cp >> 12);
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    } else {
        out += (char)(0xf0 | cp >> 18);
        out += (char)(0x80 | ((cp >> 12) & 0x3f));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    }
}

void reference(const std::vector<uint16_t>& units, std::string& text, uint64_t& estimate)
{
    size_t n = 0;
    estimate = 1;
    while (n < units.size() && units[n] != 0 && units[n] != '\n') {
        estimate += units[n] < 0x80 ? 1 : units[n] < 0x800 ? 2 : 3;
        n++;
    }
    for (size_t i = 0; i < n; i++) {
        uint32_t u = units[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < n && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            put(text, 0x10000 + ((u & 0x3ff) << 10) + (units[i + 1] & 0x3ff));
            i++;
        } else {
            put(text, u >= 0xd800 && u <= 0xdfff ? 0xfffd : u);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::EfiRig rig;
    rig.fw.map = {fuzz::conventional(0x10000000, 1 << 20)};
    const bool absent = in.u8() & 1;
    const std::vector<uint8_t> bytes = in.rest();

    uint8_t* options = new uint8_t[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty())
        std::memcpy(options, bytes.data(), bytes.size());
    rig.fw.loaded_image.load_options = absent ? nullptr : options;
    rig.fw.loaded_image.load_options_size = (uint32_t)bytes.size();

    std::vector<uint16_t> units;
    for (size_t i = 0; !absent && i + 1 < bytes.size(); i += 2)
        units.push_back((uint16_t)(bytes[i] | bytes[i + 1] << 8));
    std::string want;
    uint64_t estimate;
    reference(units, want, estimate);

    int32_t count = -1;
    char* line = efi_cmdline_to_utf8(rig.st(), &rig.fw.loaded_image, &count);
    FUZZ_CHECK(line, "no command line for " + std::to_string(bytes.size()) + " bytes of options");
    FUZZ_CHECK((uint64_t)count == estimate, "byte count " + std::to_string(count) + ", want " + std::to_string(estimate));
    const auto* block = rig.fw.block_at((uint64_t)(uintptr_t)line);
    FUZZ_CHECK(block && block->pages * EFI_PAGE_SIZE >= estimate, "the line is not in a block of its own size");
    const size_t length = strnlen(line, estimate);
    FUZZ_CHECK(length < estimate, "the text and its NUL run past the estimate");
    FUZZ_CHECK(std::string(line, length) == want, "the text differs from the reference's");
    delete[] options;
    return 0;
}
