// The setup program's formatter (format_to_buffer) with a fuzzed format and
// fuzzed arguments, against a reference written from its rules.
//
// The reference reads the format first: it says what each argument must be
// (an int, a long, a string, a pointer, a place for %n) and what the output
// is. The arguments are then made to match and the formatter writes into a
// heap block of exactly the reference's length and its NUL, so a byte
// written beyond it is a sanitizer report. Output that would not fit 64 KiB
// is not formatted: the formatter writes without a bound, and its callers
// never ask for more than 1 KiB.
//
// Input: the format's length, the format, then the arguments' material in
// the order the format takes them (4 or 8 bytes a number, a length and the
// bytes of a string).
#include <cstring>
#include <string>
#include <vector>

#include "bios.h"
#include "fuzz_support.h"
#include "printf.h"
#include "serial.h"

// What printf.cpp's console output links; the formatter does not use it.
int serial_console_port;
void serial_write_byte(int, uint8_t) {}
void bios_regs_init(struct bios_regs* regs) { std::memset(regs, 0, sizeof *regs); }
void bios_interrupt(uint8_t, const struct bios_regs*, struct bios_regs*) {}

namespace {

constexpr int64_t OUTPUT_LIMIT = 0x10000;
constexpr size_t MAX_ARGS = 12;

enum class Kind { int_value, long_value, string, pointer, count_place };

struct Args {
    fuzz::Input& in;
    std::vector<Kind> kinds;
    std::vector<uint64_t> slots;
    std::vector<std::string> strings; // kept alive for the call
    std::vector<int> counts;          // expected %n values, in order

    explicit Args(fuzz::Input& i) : in(i) { strings.reserve(MAX_ARGS); }

    int32_t next_int()
    {
        uint32_t v = in.u32();
        kinds.push_back(Kind::int_value);
        slots.push_back(v);
        return (int32_t)v;
    }
    uint64_t next_long()
    {
        uint64_t v = in.u64();
        kinds.push_back(Kind::long_value);
        slots.push_back(v);
        return v;
    }
    uint64_t next_pointer()
    {
        uint64_t v = in.u64();
        kinds.push_back(Kind::pointer);
        slots.push_back(v);
        return v;
    }
    const std::string& next_string()
    {
        std::vector<uint8_t> b = in.bytes(in.u8() % 40);
        std::string s(b.begin(), b.end());
        strings.push_back(s.substr(0, s.find('\0')));
        kinds.push_back(Kind::string);
        slots.push_back(0); // set once the strings stop moving
        return strings.back();
    }
    void next_count(int written)
    {
        kinds.push_back(Kind::count_place);
        slots.push_back(0);
        counts.push_back(written);
    }
};

struct Out {
    std::string text;
    bool too_long = false;
    void add(char c, int64_t times = 1)
    {
        if (times <= 0)
            return;
        if ((int64_t)text.size() + times > OUTPUT_LIMIT) {
            too_long = true;
            return;
        }
        text.append((size_t)times, c);
    }
    void add(const std::string& s)
    {
        for (char c : s)
            add(c);
    }
};

constexpr int ZERO_PAD = 1, SIGNED = 2, PLUS = 4, SPACE = 8, LEFT = 16, LOWER = 32, ALT = 64;

void number(Out& out, uint32_t value, int base, int64_t width, int64_t precision, int flags)
{
    if (flags & LEFT)
        flags &= ~ZERO_PAD;
    std::string sign;
    if (flags & SIGNED) {
        if ((int32_t)value < 0) {
            sign = "-";
            value = 0u - value;
        } else if (flags & PLUS) {
            sign = "+";
        } else if (flags & SPACE) {
            sign = " ";
        }
    }
    std::string prefix;
    if (flags & ALT)
        prefix = base == 16 ? ((flags & LOWER) ? "0x" : "0X") : base == 8 ? "0" : "";
    std::string digits;
    do {
        digits.insert(digits.begin(), (char)("0123456789ABCDEF"[value % base] | ((flags & LOWER) ? 0x20 : 0)));
        value /= base;
    } while (value);
    int64_t shown = precision > (int64_t)digits.size() ? precision : (int64_t)digits.size();
    int64_t pad = width - (int64_t)sign.size() - (int64_t)prefix.size() - shown;
    if (!(flags & (ZERO_PAD | LEFT)))
        out.add(' ', pad);
    out.add(sign);
    out.add(prefix);
    if (flags & ZERO_PAD)
        out.add('0', pad);
    out.add('0', shown - (int64_t)digits.size());
    out.add(digits);
    if (flags & LEFT)
        out.add(' ', pad);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits, saturating far beyond any output that could be made.
int64_t decimal(const char*& f)
{
    int64_t v = 0;
    while (digit(*f)) {
        v = v * 10 + (*f++ - '0');
        if (v > (int64_t)1 << 40)
            v = (int64_t)1 << 40;
    }
    return v;
}

void reference(const char* f, Args& args, Out& out)
{
    for (; *f; ++f) {
        if (*f != '%') {
            out.add(*f);
            continue;
        }
        int flags = 0;
        for (;;) {
            char c = *++f;
            if (c == '-') flags |= LEFT;
            else if (c == '+') flags |= PLUS;
            else if (c == ' ') flags |= SPACE;
            else if (c == '#') flags |= ALT;
            else if (c == '0') flags |= ZERO_PAD;
            else break;
        }
        int64_t width = -1;
        if (digit(*f)) {
            width = decimal(f);
        } else if (*f == '*') {
            ++f;
            width = args.next_int();
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
        }
        int64_t precision = -1;
        if (*f == '.') {
            ++f;
            if (digit(*f))
                precision = decimal(f);
            else if (*f == '*') {
                ++f;
                precision = args.next_int();
            } else
                precision = 0;
            if (precision < 0)
                precision = 0;
        }
        char qualifier = 0;
        if (*f == 'h' || *f == 'l' || *f == 'L')
            qualifier = *f++;

        int base = 10;
        switch (*f) {
        case 'c': {
            char c = (char)(uint8_t)args.next_int();
            if (!(flags & LEFT))
                out.add(' ', width - 1);
            out.add(c);
            if (flags & LEFT)
                out.add(' ', width - 1);
            continue;
        }
        case 's': {
            std::string s = args.next_string();
            if (precision >= 0 && (int64_t)s.size() > precision)
                s.resize((size_t)precision);
            if (!(flags & LEFT))
                out.add(' ', width - (int64_t)s.size());
            out.add(s);
            if (flags & LEFT)
                out.add(' ', width - (int64_t)s.size());
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= ZERO_PAD;
            }
            number(out, (uint32_t)args.next_pointer(), 16, width, precision, flags);
            continue;
        case 'n':
            args.next_count((int)out.text.size());
            continue;
        case '%':
            out.add('%');
            continue;
        case 'o': base = 8; break;
        case 'x': flags |= LOWER; base = 16; break;
        case 'X': base = 16; break;
        case 'd':
        case 'i': flags |= SIGNED; break;
        case 'u': break;
        default:
            out.add('%');
            if (*f)
                out.add(*f);
            else
                --f;
            continue;
        }
        uint32_t v;
        if (qualifier == 'l')
            v = (uint32_t)args.next_long();
        else if (qualifier == 'h') {
            int32_t i = args.next_int();
            v = (flags & SIGNED) ? (uint32_t)(int32_t)(int16_t)i : (uint32_t)(uint16_t)i;
        } else
            v = (uint32_t)args.next_int();
        number(out, v, base, width, precision, flags);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    std::vector<uint8_t> f = in.bytes(in.u8());
    std::string format(f.begin(), f.end());
    format = format.substr(0, format.find('\0'));

    Args args(in);
    Out want;
    reference(format.c_str(), args, want);
    if (want.too_long || args.slots.size() > MAX_ARGS)
        return 0;

    std::vector<int> count_places(args.counts.size(), -12345);
    size_t next_string = 0, next_count = 0;
    for (size_t i = 0; i < args.slots.size(); i++) {
        if (args.kinds[i] == Kind::string)
            args.slots[i] = (uint64_t)(uintptr_t)args.strings[next_string++].c_str();
        else if (args.kinds[i] == Kind::count_place)
            args.slots[i] = (uint64_t)(uintptr_t)&count_places[next_count++];
    }
    args.slots.resize(MAX_ARGS, 0);
    const uint64_t* a = args.slots.data();

    const size_t length = want.text.size();
    char* buffer = new char[length + 1];
    std::memset(buffer, 0xaa, length + 1);
    int n = format_to_buffer(buffer, format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                             a[10], a[11]);
    FUZZ_CHECK(n == (int)length, "result " + std::to_string(n) + ", want " + std::to_string(length));
    FUZZ_CHECK(std::string(buffer, length) == want.text && buffer[length] == 0,
               "\"" + std::string(buffer, strnlen(buffer, length + 1)) + "\", want \"" + want.text + "\"");
    FUZZ_CHECK(count_places == args.counts, "%n stored another count");
    delete[] buffer;
    return 0;
}
