// The "earlyprintk" and "console" options (serial_options_apply, in the
// decompressor's build) against a reference of their rules: the UART chosen,
// its speed, and every port access the set-up makes, in order.
//
// Input: the two initial bytes the I/O ports read before they are written
// (even and odd port numbers: the divisor latch a "console" setting without a
// speed reads back), then the command line.
#include <cstring>
#include <string>
#include <vector>

#include "boot_params.h"
#include "cmdline.h"
#include "decompressor.h"
#include "fuzz_support.h"
#include "hw/io.h"
#include "serial.h"

// Runs serial_options_apply and a model of it on the same command line, then compares the port
// left in serial_console_port and the two logs of port accesses, entry by entry. Ports answers the
// code under test once it is installed with host::set_port_model, while Expected answers the
// reference and takes only the initial bytes from Ports. Both objects are static, so their logs
// and written flags must be cleared before each input. The reference cuts words out with
// option_value, converts them with number and programs the chosen UART through port_init.
struct boot_params* boot_params_ptr;
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace {

struct Access {
    bool write;
    uint16_t port;
    uint8_t value;
    bool operator==(const Access& o) const { return write == o.write && port == o.port && value == o.value; }
};

// Ports that read what was last written to them, else a fixed byte by the
// port number's parity; every access is logged.
struct Ports : host::PortModel {
    uint8_t initial[2] = {};
    uint8_t regs[0x10000];
    // Gates regs, whose old contents survive a reset: a port whose flag is false reads its initial
    // byte, so clearing the flags is enough.
    bool written[0x10000];
    std::vector<Access> log;

    void reset(uint8_t even, uint8_t odd)
    {
        initial[0] = even;
        initial[1] = odd;
        std::memset(written, 0, sizeof written);
        log.clear();
    }
    uint8_t read(uint16_t port) const { return written[port] ? regs[port] : initial[port & 1]; }
    uint8_t in8(uint16_t port) override
    {
        uint8_t v = read(port);
        log.push_back({false, port, v});
        return v;
    }
    void out8(uint16_t port, uint8_t v) override
    {
        regs[port] = v;
        written[port] = true;
        log.push_back({true, port, v});
    }
};

// The same model, driven by the reference.
struct Expected {
    // A reference, not a copy: Expected is built once, yet sees the initial bytes that each later
    // reset stores in Ports.
    const Ports& start;
    std::vector<Access> log;
    uint8_t regs[0x10000];
    bool written[0x10000] = {};
    explicit Expected(const Ports& p) : start(p) {}
    uint8_t in(uint16_t port)
    {
        uint8_t v = written[port] ? regs[port] : start.initial[port & 1];
        log.push_back({false, port, v});
        return v;
    }
    void out(uint16_t port, uint8_t v)
    {
        regs[port] = v;
        written[port] = true;
        log.push_back({true, port, v});
    }
};

// ---- the reference ---------------------------------------------------------

bool separator(uint8_t c) { return c != 0 && c <= 0x20; }

// The value of the last word name=..., cut to buffer - 1 bytes; false when
// there is none or it is empty.
bool option_value(const std::string& line, const std::string& name, size_t buffer, std::string& value)
{
    bool found = false;
    size_t i = 0;
    while (i < line.size() && line[i]) {
        if (separator((uint8_t)line[i])) {
            i++;
            continue;
        }
        size_t a = i;
        while (i < line.size() && line[i] && !separator((uint8_t)line[i]))
            i++;
        std::string word = line.substr(a, i - a);
        if (word.compare(0, name.size() + 1, name + "=") == 0) {
            value = word.substr(name.size() + 1);
            found = true;
        }
    }
    // The last match wins even when it is empty, so "console=uart,io,0x3f8 console=" counts as no
    // option.
    if (!found || value.empty())
        return false;
    if (value.size() > buffer - 1)
        value.resize(buffer - 1);
    return true;
}

int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than every base, so any other character, the NUL past the end included, stops the
    // digit loop.
    return 99;
}

// Digits of base (0: automatic) from s[at]; the low 32 bits and where it stopped.
int32_t number(const std::string& s, size_t at, unsigned base, size_t* end)
{
    auto ch = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
    bool prefix = ch(at) == '0' && (ch(at + 1) == 'x' || ch(at + 1) == 'X');
    if (base == 0) {
        // Automatic base takes "0x" as a prefix only if a hex digit follows. "0xg" is read as
        // octal 0 and stops at the x.
        if (prefix && digit(ch(at + 2)) < 16) {
            base = 16;
            at += 2;
        } else {
            base = ch(at) == '0' ? 8 : 10;
        }
    } else if (prefix) {
        at += 2;
    }
    // Overflow wraps modulo 2^64, which leaves the low 32 bits exact however many digits there
    // are.
    uint64_t v = 0;
    while (digit(ch(at)) < (int)base)
        v = v * base + (uint64_t)digit(ch(at++));
    *end = at;
    return (int32_t)(uint32_t)v;
}

bool starts(const std::string& s, size_t at, const char* prefix)
{
    // compare throws if at lies beyond the string, so callers pass only positions reached by
    // stepping over characters present; at equal to the size is allowed.
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// Needs a nonzero baud, since it divides by it; both callers replace 0 with 9600 first.
void port_init(Expected& e, int32_t port, int32_t baud, int& chosen)
{
    // Port numbers wrap to 16 bits, but chosen keeps all 32: 0x103f8 drives 0x3f8 and is still
    // reported as 0x103f8.
    auto reg = [&](int off) { return (uint16_t)((uint32_t)port + (uint32_t)off); };
    e.out(reg(3), 0x03);
    e.out(reg(1), 0x00);
    e.out(reg(2), 0x00);
    e.out(reg(4), 0x03);
    int32_t divisor = 115200 / baud;
    uint8_t lcr = e.in(reg(3));
    // Bit 7 of the line control register turns registers 0 and 1 into the divisor latch. 9600 baud
    // gives 115200 / 9600 = 12, written as 0x0c then 0x00, before the bit is cleared again.
    e.out(reg(3), lcr | 0x80);
    e.out(reg(0), (uint8_t)(divisor & 0xff));
    e.out(reg(1), (uint8_t)((divisor >> 8) & 0xff));
    e.out(reg(3), lcr & 0x7f);
    chosen = port;
}

int reference(const std::string& line, Expected& e)
{
    int chosen = 0;
    std::string v;
    if (option_value(line, "earlyprintk", 32, v)) {
        size_t pos = 0;
        int32_t port = 0, baud = 9600;
        auto at = [&](size_t i) { return i < v.size() ? v[i] : '\0'; };
        if (starts(v, 0, "serial")) {
            port = 0x3f8;
            pos = 6;
        }
        if (at(pos) == ',')
            pos++;
        size_t end;
        // Position 7 is reached only after "serial,", so an explicit address is accepted nowhere
        // else.
        if (pos == 7 && starts(v, 7, "0x")) {
            port = number(v, 7, 16, &end);
            // A zero address falls back to 0x3f8 without moving pos. In "serial,0x0,19200" the
            // speed is therefore parsed from "0x0", which gives 0 and then 9600.
            if (port == 0 || end == 7)
                port = 0x3f8;
            else
                pos = end;
        } else if (starts(v, pos, "ttyS")) {
            char n = at(pos + 4);
            port = n == '1' ? 0x2f8 : 0x3f8;
            // Whatever follows "ttyS" is skipped as the unit, even a comma: "ttyS,19200" still
            // yields 19200.
            pos += n ? 5 : 4;
        }
        if (at(pos) == ',')
            pos++;
        baud = number(v, pos, 0, &end);
        if (baud == 0 || end == pos)
            baud = 9600;
        // Port stays 0 when the value names neither "serial" nor "ttyS"; nothing is accessed and
        // "console" gets its turn.
        if (port)
            port_init(e, port, baud, chosen);
    }
    if (chosen || !option_value(line, "console", 64, v))
        return chosen;
    size_t end;
    int32_t port;
    if (starts(v, 0, "uart8250,io,"))
        port = number(v, 12, 0, &end);
    else if (starts(v, 0, "uart,io,"))
        port = number(v, 8, 0, &end);
    else
        return 0;
    if (port == 0)
        return 0;
    int32_t baud;
    // A comma with no digits after it gives 0 and so 9600; the divisor is read back only when the
    // comma is absent.
    if (end < v.size() && v[end] == ',') {
        size_t e2;
        baud = number(v, end + 1, 0, &e2);
    } else {
        auto reg = [&](int off) { return (uint16_t)((uint32_t)port + (uint32_t)off); };
        uint8_t lcr = e.in(reg(3));
        e.out(reg(3), lcr | 0x80);
        uint8_t low = e.in(reg(0));
        uint8_t high = e.in(reg(1));
        e.out(reg(3), lcr);
        // With an even port and untouched registers, low is the even initial byte and high the odd
        // one: 0x0c and 0x00 make 12, hence 9600. Zero is kept out of the division.
        unsigned divisor = (unsigned)high << 8 | low;
        baud = divisor ? (int32_t)(115200 / divisor) : 0;
    }
    if (baud == 0)
        baud = 9600;
    port_init(e, port, baud, chosen);
    return chosen;
}

std::string show(const std::vector<Access>& log)
{
    std::string s;
    for (const Access& a : log)
        s += std::string(a.write ? " out " : " in ") + fuzz::hex(a.port) + "=" + fuzz::hex(a.value);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    static Ports ports;
    uint8_t even = in.u8(), odd = in.u8();
    ports.reset(even, odd);
    std::vector<uint8_t> bytes = in.rest();
    std::string line(bytes.begin(), bytes.end());
    // Cut at the first NUL, where the C string ends, so both sides parse the same text.
    line = line.substr(0, line.find('\0'));

    static boot_params page;
    page = {};
    // The address is split into low and high halves; line must stay alive and unchanged until
    // serial_options_apply returns.
    page.hdr.cmd_line_ptr = (uint32_t)(uintptr_t)line.c_str();
    page.ext_cmd_line_ptr = (uint32_t)((uintptr_t)line.c_str() >> 32);
    boot_params_ptr = &page;
    host::set_port_model(&ports);
    // Clears the port chosen for the previous input, which would otherwise pass for a result when
    // no option selects a UART.
    serial_console_port = 0;

    serial_options_apply();

    static Expected* want_storage = nullptr;
    if (!want_storage)
        want_storage = new Expected(ports);
    Expected& want = *want_storage;
    want.log.clear();
    std::memset(want.written, 0, sizeof want.written);
    int port = reference(line, want);

    FUZZ_CHECK(serial_console_port == port,
               "serial_console_port " + fuzz::hex((uint32_t)serial_console_port) + ", want " + fuzz::hex((uint32_t)port));
    FUZZ_CHECK(ports.log == want.log, "port accesses" + show(ports.log) + "\nwant" + show(want.log));
    host::set_port_model(nullptr);
    return 0;
}
