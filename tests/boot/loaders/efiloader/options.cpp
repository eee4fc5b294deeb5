/*
 * Splits the option text at whitespace and matches each word against the known options, a value
 * being what follows the first '='. Results collect in a local copy that reaches the caller only
 * on success, so a rejected word leaves *out as it was. The image name and command line are not
 * copied, so the text must outlive the options.
 */
#include "options.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool same(const char* s, uint32_t n, const char* word)
{
    uint32_t i = 0;
    for (; i < n && word[i]; ++i)
        if (s[i] != word[i])
            return false;
    // Both must end together, so neither a prefix nor a longer word matches.
    return i == n && !word[i];
}

bool ends_in_efi(const char* s, uint32_t n)
{
    if (n < 4 || s[n - 4] != '.')
        return false;
    const char* e = s + n - 3;
    return (e[0] | 0x20) == 'e' && (e[1] | 0x20) == 'f' && (e[2] | 0x20) == 'i';
}

// Decimal or 0x-prefixed hexadecimal, the whole of [s, s + n), at most max.
bool number(const char* s, uint32_t n, uint32_t max, uint32_t* out)
{
    uint64_t v = 0;
    uint32_t i = 0, base = 10;
    if (n > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        base = 16;
        i = 2;
    }
    if (i == n)
        return false;
    for (; i < n; ++i) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = uint32_t((c | 0x20) - 'a' + 10);
        else
            return false;
        // v is at most max here, thus below 2^32, so this step cannot overflow 64 bits.
        v = v * base + d;
        if (v > max)
            return false;
    }
    *out = uint32_t(v);
    return true;
}

} // namespace

int parse_efiloader_options(const char* text, efiloader_options* out, const char** bad)
{
    efiloader_options o;
    const char* p = text;
    bool first = true;
    for (;;) {
        while (*p && is_space(*p))
            ++p;
        if (!*p)
            break;
        const char* w = p;
        while (*p && !is_space(*p))
            ++p;
        const uint32_t n = uint32_t(p - w);
        uint32_t key = 0;
        while (key < n && w[key] != '=')
            ++key;
        const char* value = w + key + 1;
        const uint32_t value_len = key < n ? n - key - 1 : 0;
        // Tells "fragment", which takes the default count, from "fragment=", whose empty value
        // number() rejects.
        const bool has_value = key < n;

        if (first && ends_in_efi(w, n)) {
            // the loader's own file name, as the shell passes it
        } else if (same(w, n, "--")) {
            // What follows "--" is taken as it stands, even words that look like options, less the
            // whitespace at either end.
            while (*p && is_space(*p))
                ++p;
            const char* end = p;
            while (*end)
                ++end;
            while (end > p && is_space(end[-1]))
                --end;
            o.cmdline = p;
            o.cmdline_len = uint32_t(end - p);
            break;
        } else if (same(w, key, "image") && has_value && value_len > 0 && value_len <= MAX_IMAGE_NAME) {
            o.image = value;
            o.image_len = value_len;
        } else if (same(w, n, "fragment")) {
            o.fragment_pages = DEFAULT_FRAGMENT_PAGES;
        } else if (same(w, key, "fragment") && has_value) {
            // 0x1000 (4096) is the largest count accepted; 0 is refused here, as it is the value
            // that means no fragmenting.
            if (!number(value, value_len, MAX_FRAGMENT_PAGES, &o.fragment_pages) || o.fragment_pages == 0) {
                *bad = w;
                return -1;
            }
        } else if (same(w, n, "pref_taken")) {
            o.pref_taken = true;
        } else if (same(w, key, "setupdata") && has_value) {
            // Unlike for fragment, 0 is accepted and asks for no records.
            if (!number(value, value_len, MAX_SETUP_DATA, &o.setup_data)) {
                *bad = w;
                return -1;
            }
        } else {
            *bad = w;
            return -1;
        }
        first = false;
    }
    *out = o;
    return 0;
}
