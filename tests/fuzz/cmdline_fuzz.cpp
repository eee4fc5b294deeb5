// The command-line searches (the decompressor's build: a flat 64 KiB window)
// against a word-by-word reference of their rules.
//
// Input: name index, buffer size, the line's address mod 16, what fills the
// window after the line (mostly NUL), then the line's bytes (cut at the
// window's end). The window is exactly 64 KiB of heap, so a read beyond it is a
// sanitizer report; the value buffer is exactly buffer_size bytes.
#include <cstring>
#include <string>

#include "boot_params.h"
#include "cmdline.h"
#include "decompressor.h"
#include "fuzz_support.h"

struct boot_params* boot_params_ptr;
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace {

constexpr size_t WINDOW = 0x10000;
const char* const names[] = {"debug", "nokaslr", "console", "earlyprintk", "a", "ab", ""};

bool separator(uint8_t c) { return c != 0 && c <= 0x20; }

struct Reference {
    int flag = 0;
    int value_length = -1;
    std::string value;
};

// Words of the window's text: a word ends at a separator, a NUL or the
// window's end. A flag needs a byte (separator or NUL) after it inside the
// window; a value is the rest of the last word that starts with name=.
Reference reference(const uint8_t* text, size_t length, const std::string& name)
{
    Reference r;
    size_t i = 0;
    while (i < length && text[i] != 0) {
        if (separator(text[i])) {
            i++;
            continue;
        }
        size_t a = i;
        while (i < length && text[i] != 0 && !separator(text[i]))
            i++;
        std::string word((const char*)text + a, i - a);
        if (!r.flag && word == name && i < length)
            r.flag = (int)a + 1;
        if (word.compare(0, name.size() + 1, name + "=") == 0) {
            r.value = word.substr(name.size() + 1);
            r.value_length = (int)r.value.size();
        }
    }
    return r;
}

uint8_t* window_memory()
{
    static uint8_t* w = (uint8_t*)aligned_alloc(16, WINDOW);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const std::string name = names[in.below8(sizeof names / sizeof names[0])];
    const int buffer_size = in.u8() % 70;
    const unsigned rem = in.u8() & 15;
    // Mostly a NUL right after the line; now and then text up to the window's end.
    const uint8_t fill_choice = in.u8();
    const uint8_t fill = fill_choice >= 0xf0 ? (uint8_t)"x =\t"[fill_choice & 3] : 0;
    std::vector<uint8_t> line = in.rest();

    uint8_t* w = window_memory();
    std::memset(w, fill, WINDOW);
    const size_t length = WINDOW - rem; // bytes the search may read
    if (line.size() > length)
        line.resize(length);
    if (!line.empty())
        std::memcpy(w + rem, line.data(), line.size());
    static uint8_t before[WINDOW];
    std::memcpy(before, w, WINDOW);
    const linear_address address = (linear_address)(w + rem);

    const Reference want = reference(w + rem, length, name);

    int flag = cmdline_find_flag(address, name.c_str());
    FUZZ_CHECK(flag == want.flag, "flag position " + std::to_string(flag) + ", want " + std::to_string(want.flag));

    // Exactly buffer_size bytes; size 0 gets a block no byte of which may be written.
    char* buffer = new char[buffer_size ? buffer_size : 1];
    if (buffer_size)
        std::memset(buffer, '#', buffer_size);
    int n = cmdline_find_value(address, name.c_str(), buffer_size ? buffer : buffer + 1, buffer_size);
    FUZZ_CHECK(n == want.value_length, "value length " + std::to_string(n) + ", want " + std::to_string(want.value_length));
    if (buffer_size) {
        std::string got(buffer, strnlen(buffer, buffer_size));
        FUZZ_CHECK(got.size() < (size_t)buffer_size, "the buffer is not terminated");
        FUZZ_CHECK(got == want.value.substr(0, buffer_size - 1), "value \"" + got + "\"");
    }
    delete[] buffer;

    // The accessors read the same line through the page.
    static boot_params page;
    page = {};
    page.hdr.cmd_line_ptr = (uint32_t)address;
    page.ext_cmd_line_ptr = (uint32_t)((uint64_t)address >> 32);
    boot_params_ptr = &page;
    FUZZ_CHECK(cmdline_option_present(name.c_str()) == want.flag, "cmdline_option_present");
    char small[8];
    FUZZ_CHECK(cmdline_option_value(name.c_str(), small, sizeof small) == want.value_length, "cmdline_option_value");

    FUZZ_CHECK(std::memcmp(before, w, WINDOW) == 0, "the search changed the command line");
    return 0;
}
