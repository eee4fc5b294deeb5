// The scripted PC behind the setup program's host tests: see fake_bios.h.
#include "fake_bios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {
// Not owned: it points at the FakeBios made last and still alive. The C-style functions at the end
// of the file take no object, so they reach the fake through this pointer.
FakeBios* current = nullptr;
} // namespace

// The mask keeps just the low byte, so 0x1ff gives "ff" and the text is two digits for any input.
std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xff);
    return b;
}
std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xffff);
    return b;
}

FakeBios& fake_bios()
{
    if (!current) {
        std::fprintf(stderr, "no FakeBios installed: create one in the test\n");
        std::abort();
    }
    return *current;
}

// The old fake and the old port model must be saved before either is replaced, since the
// destructor puts both back. Nested fakes therefore have to be destroyed in reverse order of
// creation.
FakeBios::FakeBios()
{
    reset_far_memory();
    previous_ = current;
    previous_ports_ = port_model();
    current = this;
    set_port_model(this);
    install_default_services();
}

FakeBios::~FakeBios()
{
    set_port_model(previous_ports_);
    current = previous_;
}

std::vector<BiosCall> FakeBios::calls_to(uint8_t int_no) const
{
    std::vector<BiosCall> out;
    for (const auto& c : calls)
        if (c.int_no == int_no)
            out.push_back(c);
    return out;
}

// Matches AX as the caller passed it, not as the service left it.
size_t FakeBios::count(uint8_t int_no, uint16_t ax) const
{
    size_t n = 0;
    for (const auto& c : calls)
        if (c.int_no == int_no && c.in.ax == ax)
            n++;
    return n;
}

std::vector<std::string> FakeBios::events_matching(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    return out;
}

// The bytes go to the address held in sys_config_seg and sys_config_off at this moment, so a test
// that moves the table must set those first. The INT 15h service later returns the same pair in
// ES:BX.
void FakeBios::set_sys_config_table(const std::vector<uint8_t>& table)
{
    sys_config_ok = true;
    far_memory().copy_in(sys_config_seg, sys_config_off, table.data(), table.size());
}

// The most specific handler wins: exact AX, then AH, then the whole interrupt. Just one runs, and
// a handler that wants to report failure simply leaves CF as it came in.
void FakeBios::dispatch(uint8_t int_no, bios_regs& r)
{
    log("int " + hex2(int_no) + " ax=" + hex4(r.ax));
    auto ax = by_ax_.find({int_no, r.ax});
    if (ax != by_ax_.end()) {
        ax->second(r);
        return;
    }
    auto ah = by_ah_.find({int_no, r.ah});
    if (ah != by_ah_.end()) {
        ah->second(r);
        return;
    }
    auto whole = by_int_.find(int_no);
    if (whole != by_int_.end())
        whole->second(r);
    // Unknown service: registers unchanged, CF still set.
}

static void clear_cf(bios_regs& r) { r.eflags &= ~EFLAGS_CF; }

void FakeBios::install_default_services()
{
    // ---- INT 10h: teletype output only; the video tests add the rest.
    on_ah(BIOS_VIDEO, VIDEO_TELETYPE, [this](bios_regs& r) { screen.push_back((char)r.al); });

    // ---- INT 16h keyboard.
    on_ah(BIOS_KEYBOARD, KEYBOARD_READ, [this](bios_regs& r) {
        // Aborting turns an endless wait into a visible test failure.
        if (keys.empty()) {
            std::fprintf(stderr, "fake BIOS: INT 16h AH=00h with no key scripted (it would wait for ever)\n");
            std::abort();
        }
        r.ax = keys.front();
        keys.pop_front();
    });
    // Peeking leaves the key queued, so the next read returns the same one. With no key, ZF is set
    // and AX keeps the caller's value.
    on_ah(BIOS_KEYBOARD, KEYBOARD_PEEK, [this](bios_regs& r) {
        if (keys.empty()) {
            r.eflags |= EFLAGS_ZF;
        } else {
            r.eflags &= ~EFLAGS_ZF;
            r.ax = keys.front();
        }
    });
    on_ah(BIOS_KEYBOARD, KEYBOARD_SHIFT_FLAGS, [this](bios_regs& r) { r.al = shift_flags; });
    on_ax(BIOS_KEYBOARD, KEYBOARD_TYPEMATIC, [](bios_regs&) {});

    // ---- INT 1Ah real-time clock.
    on_ah(BIOS_CLOCK, CLOCK_READ_RTC_TIME, [this](bios_regs& r) {
        // Once the script runs out, the last value repeats: with two entries, reads give entry 0,
        // 1, 1, 1. For an empty list the computed index is meaningless, and the check two lines
        // down keeps it from being used.
        size_t i = rtc_reads < rtc_seconds.size() ? rtc_reads : rtc_seconds.size() - 1;
        rtc_reads++;
        r.dh = rtc_seconds.empty() ? 0 : rtc_seconds[i];
        clear_cf(r);
    });

    // ---- INT 15h.
    on_ax(BIOS_SYSTEM, (uint16_t)SYSTEM_E820, [this](bios_regs& r) {
        // The handler is chosen by AX alone, so the full 32-bit EAX and the signature in EDX are
        // checked here.
        if (!e820_supported || r.eax != SYSTEM_E820 || r.edx != SMAP_SIGNATURE)
            return;
        // EBX is the index of the wanted entry. For a three-entry map the caller passes 0, 1, 2
        // and gets back 1, 2, 0, where 0 means the end.
        size_t i = r.ebx;
        if (i >= e820.size()) // a continuation value we never gave: fail
            return;
        // Counts delivered entries from 0 over the life of the fake, not per walk of the map, so a
        // second walk continues the numbering.
        int reply = (int)e820_replies_++;
        far_memory().copy_in(r.es, r.edi, &e820[i], sizeof(e820_entry));
        r.eax = reply == e820_bad_signature_at ? 0x12345678u : SMAP_SIGNATURE;
        r.ecx = sizeof(e820_entry);
        bool last = i + 1 == e820.size();
        if (last && e820_end_with_carry) {
            // The last entry has already been copied out by now, although the call reports carry.
            r.ebx = 0x7777; // junk: the caller must stop on CF alone
            return;         // CF stays set
        }
        r.ebx = last ? 0 : (uint32_t)(i + 1);
        clear_cf(r);
    });
    on_ax(BIOS_SYSTEM, SYSTEM_E801, [this](bios_regs& r) {
        if (!e801.ok)
            return;
        r.ax = e801.ax;
        r.bx = e801.bx;
        r.cx = e801.cx;
        r.dx = e801.dx;
        clear_cf(r);
    });
    on_ah(BIOS_SYSTEM, SYSTEM_EXT_MEMORY, [this](bios_regs& r) {
        // AX is filled in even when the call fails, so a caller has to test CF before it believes
        // the size.
        r.ax = ext88.ax;
        if (ext88.ok)
            clear_cf(r);
    });
    on_ah(BIOS_SYSTEM, SYSTEM_CONFIG_TABLE, [this](bios_regs& r) {
        if (!sys_config_ok)
            return;
        r.es = sys_config_seg;
        r.bx = sys_config_off;
        r.ah = 0;
        clear_cf(r);
    });
    on_ax(BIOS_SYSTEM, SYSTEM_A20_ENABLE, [this](bios_regs& r) {
        if (!bios_a20_works)
            return;
        // With a delay the call reports success while the gate is still shut. Polling the keyboard
        // controller's status then counts the delay down.
        if (bios_a20_delay == 0)
            far_memory().a20 = true;
        else
            a20_countdown_ = bios_a20_delay;
        r.ah = 0;
        clear_cf(r);
    });
    on_ax(BIOS_SYSTEM, SYSTEM_TARGET_MODE, [](bios_regs&) {});
}

uint8_t FakeBios::kbc_status()
{
    // Each status read is one step of the delay: with a delay of 3, A20 opens on the third read.
    // This comes before the script and the presence check, so it works in those cases too.
    if (a20_countdown_ > 0 && --a20_countdown_ == 0)
        far_memory().a20 = true;
    // Scripted values take precedence over the modelled state and do not use up busy polls.
    if (!kbc_status_script.empty()) {
        uint8_t v = kbc_status_script.front();
        kbc_status_script.pop_front();
        return v;
    }
    if (!kbc_present)
        return 0xff;
    // Bit 0 says a byte waits at port 0x60, and reading that port clears it. Bit 1 says the
    // controller is still busy with input.
    uint8_t status = kbc_output_full_ ? 0x01 : 0x00;
    if (kbc_busy_polls > 0) {
        kbc_busy_polls--;
        status |= 0x02;
    }
    return status;
}

uint8_t FakeBios::in8(uint16_t port)
{
    // A port that nothing answers reads as all ones, like an empty bus.
    uint8_t v = 0xff;
    auto hook = port_in_.find(port);
    // A hook that returns true has supplied the value, and the built-in model is skipped,
    // including the status read's side effects.
    if (hook != port_in_.end() && hook->second(port, v)) {
        // handled
    } else if (port == 0x64) {
        v = kbc_status();
    } else if (port == 0x60) {
        v = kbc_present ? 0x00 : 0xff;
        kbc_output_full_ = false;
    } else if (port == 0x92) {
        v = port92;
    } else if (port == 0x3b5 || port == 0x3c5 || port == 0x3cf || port == 0x3d5) {
        // The data port sits one above its index port: a read of 0x3d5 returns the register last
        // selected through 0x3d4.
        v = indexed_registers[port - 1][index_of_[port - 1]];
    } else if (port_values.count(port)) {
        v = port_values[port];
    }
    if (logged_in_ports.count(port))
        log("in " + hex2(port) + " " + hex2(v));
    return v;
}

void FakeBios::out8(uint16_t port, uint8_t value)
{
    // Logging precedes the hooks, so the event list also shows writes that a hook takes over. Port
    // 0x92 appears as "92" and port 0x3d4 as "03d4".
    if (port != 0x80) // the I/O delay port: too noisy to log
        log("out " + (port > 0xff ? hex4(port) : hex2(port)) + " " + hex2(value));
    auto hook = port_out_.find(port);
    if (hook != port_out_.end() && hook->second(port, value))
        return;
    switch (port) {
    case 0x64:
        // Command 0xd1 makes the next byte to port 0x60 the controller's output port. Any other
        // command cancels a pending one.
        kbc_expect_output_port_ = value == 0xd1;
        return;
    case 0x60:
        // Bit 1 of the output port is the A20 gate: after 0xd1, the byte 0xdf opens it. The flag
        // is dropped afterwards, so each such byte needs its own command.
        if (kbc_expect_output_port_ && kbc_present && kbc_gate_works && (value & 0x02))
            far_memory().a20 = true;
        kbc_expect_output_port_ = false;
        return;
    case 0x92:
        // Stored even when the fast gate is scripted not to work, so the value reads back while
        // A20 stays as it was.
        port92 = value;
        if (value & 0x01)
            reset_requested = true;
        if (fast_gate_works && (value & 0x02))
            far_memory().a20 = true;
        return;
    case 0x70:
        cmos_index = value;
        return;
    case 0x3b4: case 0x3c4: case 0x3ce: case 0x3d4:
        index_of_[port] = value;
        return;
    case 0x3b5: case 0x3c5: case 0x3cf: case 0x3d5:
        indexed_registers[port - 1][index_of_[port - 1]] = value;
        return;
    default:
        port_values[port] = value;
    }
}

} // namespace host

// ---- the machine-layer functions the setup program's logic calls

void bios_interrupt(uint8_t int_no, const bios_regs* in, bios_regs* out)
{
    host::FakeBios& bios = host::fake_bios();
    // Both halves start as copies of the input, so registers a service leaves alone come back
    // unchanged, and out may be the same object as in.
    host::BiosCall call{int_no, *in, *in};
    bios.dispatch(int_no, call.out);
    // Recorded after the service has run, so the entry holds its results. A handler that looks at
    // calls does not yet see its own.
    bios.calls.push_back(call);
    if (out)
        *out = call.out;
}

// Throwing hands control back to the test, because the setup code does not expect this call to
// return.
void setup_halt(void)
{
    host::fake_bios().log("halt");
    throw host::SetupHalted{};
}

void irq_disable(void)
{
    host::fake_bios().interrupts_enabled = false;
    host::fake_bios().log("cli");
}

uint32_t read_stack_pointer(void) { return host::fake_bios().stack_pointer; }

void load_idt(const descriptor_pointer* p)
{
    host::fake_bios().log("lidt " + host::hex4(p->limit) + " " + host::hex4(p->base >> 16) + host::hex4(p->base));
}

void load_gdt(const descriptor_pointer* p)
{
    host::fake_bios().log("lgdt " + host::hex4(p->limit) + " " + host::hex4(p->base >> 16) + host::hex4(p->base));
}

// The hook is logged as segment:offset from the high and low halves, so 0x12345678 gives "hook
// 1234:5678". Nothing is called.
void far_call_hook(const uint32_t* hook)
{
    host::fake_bios().log("hook " + host::hex4(*hook >> 16) + ":" + host::hex4(*hook));
}

// The exception carries both arguments to the test and ends the run at the point where real setup
// code would leave for the kernel.
void pm_jump(uint32_t entry, uint32_t params)
{
    host::fake_bios().log("pm_jump");
    throw host::ProtectedModeEntered{entry, params};
}
