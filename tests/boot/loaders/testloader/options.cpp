/*
 * Turns the loader's command line into a loader_options record without allocating or copying text.
 * parse_loader_options cuts the text into words, matches each against the known options and hands
 * the part after '=' to the number and list readers, which work on half-open ranges [s, end) and
 * need no NUL. A repeated value option keeps its last value. The stored cmdline pointer stays
 * inside the text, so that text must outlive the record.
 */
#include "options.h"

#include <stddef.h>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Does the word [s, end) start with key? Then *rest is what follows it.
bool word_starts(const char* s, const char* end, const char* key, const char** rest)
{
    while (*key) {
        if (s == end || *s != *key)
            return false;
        ++s;
        ++key;
    }
    *rest = s;
    return true;
}

bool word_is(const char* s, const char* end, const char* key)
{
    const char* rest;
    return word_starts(s, end, key, &rest) && rest == end;
}

// Goes through 64 bits so that 0x100000000 is refused instead of being cut to 0; *value is written
// on success only.
int parse_u32(const char* s, const char* end, uint32_t* value)
{
    uint64_t v;
    if (parse_number(s, end, &v) != 0 || v > 0xffffffffu)
        return -1;
    *value = (uint32_t)v;
    return 0;
}

// A:B:C: non-zero addresses, each a multiple of align, at most max of them.
// Returns how many were read, or -1.
int parse_address_list(const char* s, const char* end, uint32_t* out, int max, uint32_t align)
{
    int count = 0;
    while (s < end) {
        const char* stop = s;
        while (stop < end && *stop != ':')
            ++stop;
        // Tested before the store, so a list with one address too many fails without writing past
        // out.
        if (count == max)
            return -1;
        uint32_t a;
        if (parse_u32(s, stop, &a) != 0 || a == 0 || a % align)
            return -1;
        out[count++] = a;
        // With "4096:" stop is the last byte, and the next round would leave the loop as if the
        // list had ended properly.
        if (stop + 1 == end)
            return -1; // trailing ':'
        s = stop < end ? stop + 1 : stop;
    }
    return count > 0 ? count : -1;
}

// setupdata=A:B:C
int parse_setup_data_places(const char* s, const char* end, loader_options* o)
{
    o->setup_data_count = parse_address_list(s, end, o->setup_data_at, MAX_SETUP_DATA_RECORDS, 1);
    // The count goes back to 0 so that -1 never stays in the record; addresses read before the
    // error may remain in the array.
    if (o->setup_data_count < 0) {
        o->setup_data_count = 0;
        return -1;
    }
    return 0;
}

// pagetables=A:B:C, each 4 KiB-aligned; the tables that follow the last
// address must still end below 4 GiB (CR3 is loaded in 32-bit mode).
int parse_page_tables(const char* s, const char* end, loader_options* o)
{
    o->page_table_count = parse_address_list(s, end, o->page_table_at, PAGE_TABLE_COUNT, PAGE_TABLE_SIZE);
    if (o->page_table_count < 0) {
        o->page_table_count = 0;
        return -1;
    }
    // Counts the tables from the last given address on, that one included: 3 addresses for 10
    // tables give 8. Being 64-bit, it keeps the sum below from wrapping, and an end at exactly 4
    // GiB passes.
    uint64_t tail = PAGE_TABLE_COUNT - o->page_table_count + 1;
    return o->page_table_at[o->page_table_count - 1] + tail * PAGE_TABLE_SIZE <= 0x100000000ull ? 0 : -1;
}

} // namespace

uint32_t page_table_address(const loader_options& o, int index)
{
    if (o.page_table_count == 0 || index < 0 || index >= PAGE_TABLE_COUNT)
        return 0;
    if (index < o.page_table_count)
        return o.page_table_at[index];
    // With 3 addresses, table 5 lies 3 pages after page_table_at[2]. For options parse_page_tables
    // accepted, this 32-bit sum does not wrap.
    return o.page_table_at[o.page_table_count - 1] + (uint32_t)(index - o.page_table_count + 1) * PAGE_TABLE_SIZE;
}

int parse_number(const char* s, const char* end, uint64_t* value)
{
    if (s >= end)
        return -1;
    uint64_t v = 0;
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2; s < end; ++s) {
            char c = *s;
            unsigned d;
            if (c >= '0' && c <= '9')      d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return -1;
            // A bit set among the top four would be shifted out by the next digit. Leading zeros
            // do no harm, so the digit count is not limited.
            if (v >> 60)
                return -1;
            v = (v << 4) | d;
        }
    } else {
        for (; s < end; ++s) {
            if (*s < '0' || *s > '9')
                return -1;
            uint64_t d = (uint64_t)(*s - '0');
            // True exactly when v * 10 + d would exceed 2^64 - 1: after 1844674407370955161 a
            // final 5 still fits, a 6 does not.
            if (v > (~(uint64_t)0 - d) / 10)
                return -1;
            v = v * 10 + d;
        }
    }
    *value = v;
    return 0;
}

int parse_loader_options(const char* text, loader_options* o, const char** bad)
{
    const char* p = text;
    for (;;) {
        while (is_space(*p))
            ++p;
        if (!*p)
            return 0;
        const char* w = p;
        // The quoted form is tried before the split at spaces below, which would cut it short. The
        // bound w + 9 may lie past the text's NUL, but the comparison stops at the first byte that
        // differs, the NUL included.
        const char* rest;
        // A quoted value runs to its closing quote, spaces included.
        if (word_starts(w, w + 9, "cmdline=\"", &rest)) {
            const char* q = rest;
            while (*q && *q != '"')
                ++q;
            // Text glued to the closing quote refuses the word, as a missing quote does; q[1] is
            // read only when q is at a quote, not at the NUL.
            if (*q != '"' || (q[1] && !is_space(q[1]))) {
                *bad = w;
                return -1;
            }
            o->has_cmdline = true;
            o->cmdline = rest;
            o->cmdline_len = (uint32_t)(q - rest);
            p = q + 1;
            continue;
        }
        while (*p && !is_space(*p))
            ++p;
        const char* e = p;
        int r = 0;
        uint32_t v;
        if (word_is(w, e, "entry=32"))       o->entry = entry_kind::boot32;
        else if (word_is(w, e, "entry=64"))  o->entry = entry_kind::boot64;
        else if (word_is(w, e, "entry=16"))  o->entry = entry_kind::setup16;
        else if (word_is(w, e, "keepseg"))   o->keep_segments = true;
        else if (word_is(w, e, "sentinel"))  o->sentinel = true;
        else if (word_is(w, e, "noheap"))    o->no_heap = true;
        else if (word_is(w, e, "otherstack")) o->other_stack = true;
        else if (word_is(w, e, "a20=closed")) o->a20_closed = true;
        else if (word_is(w, e, "a20=open"))  o->a20_closed = false;
        else if (word_is(w, e, "setupdata")) {
            // Two records at address 0, which stands for the loader's own memory; an explicit list
            // cannot hold 0.
            o->setup_data_count = 2;
            o->setup_data_at[0] = o->setup_data_at[1] = 0;
        }
        else if (word_is(w, e, "setupdata_loop")) o->setup_data_loop = true;
        else if (word_is(w, e, "unmap_low")) o->unmap_low = true;
        else if (word_starts(w, e, "setupdata_head=", &rest)) {
            r = parse_number(rest, e, &o->setup_data_head);
            o->has_setup_data_head = r == 0;
        }
        else if (word_starts(w, e, "setupdata=", &rest)) r = parse_setup_data_places(rest, e, o);
        else if (word_starts(w, e, "load=", &rest))       r = parse_number(rest, e, &o->load);
        else if (word_starts(w, e, "align=", &rest))      r = parse_u32(rest, e, &o->align);
        else if (word_starts(w, e, "cmdline_at=", &rest)) r = parse_u32(rest, e, &o->cmdline_at);
        else if (word_starts(w, e, "initrd_at=", &rest))  r = parse_u32(rest, e, &o->initrd_at);
        else if (word_starts(w, e, "pagetables=", &rest)) r = parse_page_tables(rest, e, o);
        else if (word_starts(w, e, "ram_short=", &rest)) {
            r = parse_u32(rest, e, &o->ram_short);
            o->has_ram_short = r == 0;
        }
        else if (word_starts(w, e, "cmdline=", &rest)) {
            o->has_cmdline = true;
            o->cmdline = rest;
            o->cmdline_len = (uint32_t)(e - rest);
        }
        else if (word_starts(w, e, "oldcl=", &rest) || word_starts(w, e, "decoy=", &rest)) {
            r = parse_u32(rest, e, &v);
            if (r == 0 && v > 0xffff)
                r = -1;
            // Both flags are set each time, so the later of oldcl= and decoy= replaces the other.
            o->old_cmdline = w[0] == 'o';
            o->decoy_cmdline = w[0] == 'd';
            o->old_cmdline_offset = (uint16_t)v;
        }
        else if (word_starts(w, e, "seg=", &rest)) {
            r = parse_u32(rest, e, &v);
            if (r == 0 && (v == 0 || v > 0x9000))
                r = -1;
            o->setup_seg = (uint16_t)v;
        }
        else r = -1;
        if (r != 0) {
            *bad = w;
            return -1;
        }
    }
}
