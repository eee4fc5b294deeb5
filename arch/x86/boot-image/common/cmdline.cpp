// The command-line searches both programs share (see cmdline.h).
#include "cmdline.h"

namespace {
// First window offset that is not read; a line with no NUL before it is searched only up to here.
constexpr uint32_t WINDOW_END = 0x10000;

bool is_separator(uint8_t c) { return c != 0 && c <= 0x20; }

enum class state { word_start, word_compare, skip, copy };
} // namespace

// A single pass that goes on after a match, so a later name=value restarts the copy: for the line
// "a=12 a=3" and the name "a", buffer ends as "3" and the result is 1. An empty value returns 0.
int cmdline_find_value(linear_address line, const char* name, char* buffer, int buffer_size)
{
    if (!line)
        return -1;

    state st = state::word_start;
    const char* k = name;
    int len = -1;
    char* out = buffer;

    for (uint32_t off = cmdline_window_open(line); off < WINDOW_END; off++) {
        uint8_t ch = cmdline_window_byte(off);
        if (ch == 0)
            break;
        switch (st) {
        case state::word_start:
            if (is_separator(ch))
                break;
            // This byte is already the word's first, so it must be compared in the same turn.
            k = name;
            st = state::word_compare;
            [[fallthrough]];
        case state::word_compare:
            // Tested before the mismatch branch, which would otherwise send the word to skip
            // because the name is used up.
            if (ch == '=' && *k == 0) {
                len = 0;
                out = buffer;
                st = state::copy;
            } else if (is_separator(ch)) {
                st = state::word_start;
            } else if (*k == 0 || (uint8_t)*k != ch) {
                st = state::skip;
            } else {
                k++;
            }
            break;
        case state::skip:
            if (is_separator(ch))
                st = state::word_start;
            break;
        case state::copy:
            if (is_separator(ch)) {
                st = state::word_start;
                break;
            }
            // Bytes that do not fit are counted but not stored: with buffer_size 4, "hello" leaves
            // "hel" and returns 5.
            if (len < buffer_size - 1)
                *out++ = (char)ch;
            len++;
            break;
        }
    }
    cmdline_window_close();

    if (buffer_size != 0)
        *out = 0;
    return len;
}

int cmdline_find_flag(linear_address line, const char* name)
{
    if (!line)
        return -1;

    state st = state::word_start;
    const char* k = name;
    int p = 0, w = 0;
    int result = 0;

    for (uint32_t off = cmdline_window_open(line); off < WINDOW_END; off++) {
        uint8_t ch = cmdline_window_byte(off);
        p++;
        if (st == state::word_start) {
            if (ch == 0)
                break;
            if (is_separator(ch))
                continue;
            // p is already 1-based here: in "ro quiet" the word "quiet" gives w = 4.
            w = p;
            k = name;
            st = state::word_compare;
        }
        if (st == state::word_compare) {
            // The name's end is tested before the line's end, so a last word closed by the NUL
            // still matches. A longer word such as "quieter" is skipped.
            if (*k == 0) {
                if (ch == 0 || is_separator(ch)) {
                    result = w;
                    break;
                }
                st = state::skip;
            } else if (ch == 0) {
                break;
            } else if (is_separator(ch)) {
                st = state::word_start;
            } else if ((uint8_t)*k != ch) {
                st = state::skip;
            } else {
                k++;
            }
            continue;
        }
        // skip
        if (ch == 0)
            break;
        if (is_separator(ch))
            st = state::word_start;
    }
    cmdline_window_close();
    return result;
}

int cmdline_option_value(const char* name, char* buffer, int buffer_size)
{
    // A reachable but absent line comes back as address 0, which the search itself turns into -1.
    linear_address line;
    if (boot_cmdline(&line) < 0)
        return -1;
    return cmdline_find_value(line, name, buffer, buffer_size);
}

int cmdline_option_present(const char* name)
{
    linear_address line;
    if (boot_cmdline(&line) < 0)
        return -1;
    return cmdline_find_flag(line, name);
}
