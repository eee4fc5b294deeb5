// A scripted PC for the setup program's host tests: the BIOS behind
// bios_interrupt, the far memory behind hw/far.h, the processor controls
// behind hw/realmode.h and the legacy ports behind hw/io.h (keyboard
// controller, fast A20 gate, CMOS index, interrupt controllers, VGA
// registers).
//
// A test creates a FakeBios on its stack; it installs itself (and clears
// the far memory) and, when it goes out of scope, puts back the one that
// was in force before (so a table-driven test may make one per row). Scripts are
// plain fields; any service can be replaced or added with on_ax / on_ah /
// on_int, any port with on_port_in / on_port_out.
//
// Every BIOS call is kept in `calls` (interrupt, registers in and out) and
// every visible step in `events`, one string each, in order:
//   "int 10 ax=0e41"            a BIOS call: interrupt, then AX in hex
//   "out 92 02", "in 64 ff"     port accesses (two hex digits of value)
//   "cli", "hook 1234:5678", "lidt 0000 00000000", "lgdt 0027 00010123"
// Port reads are logged only for the ports listed in `logged_in_ports`
// (polling loops would flood the list otherwise).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bios.h"
#include "boot_params.h"
#include "hw/far.h"
#include "hw/io.h"
#include "hw/realmode.h"

namespace host {

// setup_halt on the host: throws this.
struct SetupHalted {};

struct BiosCall {
    uint8_t int_no;
    bios_regs in;
    bios_regs out;
};

class FakeBios : public PortModel {
public:
    // A handler gets the input registers and leaves the output ones. The
    // record starts as the caller's input (CF set from bios_regs_init): a
    // handler that does not clear CF reports failure, as on a real BIOS.
    using Handler = std::function<void(bios_regs& r)>;

    FakeBios();
    ~FakeBios() override;
    FakeBios(const FakeBios&) = delete;
    FakeBios& operator=(const FakeBios&) = delete;

    // Handlers, most specific first: by AX, by AH, by interrupt.
    void on_ax(uint8_t int_no, uint16_t ax, Handler h) { by_ax_[{int_no, ax}] = std::move(h); }
    void on_ah(uint8_t int_no, uint8_t ah, Handler h) { by_ah_[{int_no, ah}] = std::move(h); }
    void on_int(uint8_t int_no, Handler h) { by_int_[int_no] = std::move(h); }
    // Port hooks: return true when they handled the access.
    using PortIn = std::function<bool(uint16_t port, uint8_t& value)>;
    using PortOut = std::function<bool(uint16_t port, uint8_t value)>;
    void on_port_in(uint16_t port, PortIn h) { port_in_[port] = std::move(h); }
    void on_port_out(uint16_t port, PortOut h) { port_out_[port] = std::move(h); }

    // ---- what happened
    std::vector<BiosCall> calls;
    std::vector<std::string> events;
    std::string screen;                 // bytes sent through teletype output
    bool interrupts_enabled = true;
    std::set<uint16_t> logged_in_ports; // port reads that go into `events`
    // Calls to one interrupt (and AX or AH when given) in order.
    std::vector<BiosCall> calls_to(uint8_t int_no) const;
    size_t count(uint8_t int_no, uint16_t ax) const;
    // Events that start with the prefix, in order.
    std::vector<std::string> events_matching(const std::string& prefix) const;

    // ---- processor
    uint32_t stack_pointer = 0xfff0;    // what read_stack_pointer returns

    // ---- keyboard (INT 16h)
    std::deque<uint16_t> keys;          // scan code << 8 | ASCII
    uint8_t shift_flags = 0;

    // ---- real-time clock (INT 1Ah AH=02h): BCD seconds, one per read, the
    // last one repeats.
    std::vector<uint8_t> rtc_seconds{0x00};
    size_t rtc_reads = 0;

    // ---- memory (INT 15h)
    std::vector<e820_entry> e820;       // the map E820h hands out
    bool e820_supported = true;
    int e820_bad_signature_at = -1;     // reply index with EAX != "SMAP"
    bool e820_end_with_carry = false;   // end the chain with CF, not EBX = 0
    struct { bool ok = false; uint16_t ax = 0, bx = 0, cx = 0, dx = 0; } e801;
    struct { bool ok = false; uint16_t ax = 0; } ext88;
    // System configuration table (INT 15h C0h): bytes placed at seg:off.
    bool sys_config_ok = false;
    uint16_t sys_config_seg = 0xf000, sys_config_off = 0xe6f5;
    void set_sys_config_table(const std::vector<uint8_t>& table);

    // ---- A20
    bool bios_a20_works = false;        // INT 15h 2401h opens the gate...
    int bios_a20_delay = 0;             // ...after this many reads of port 0x64
    bool kbc_present = true;            // absent: port 0x64 reads 0xff
    bool kbc_gate_works = false;        // D1h + DFh opens the gate
    int kbc_busy_polls = 0;             // status reads with the input buffer full
    std::deque<uint8_t> kbc_status_script; // status bytes read before the model's own
    bool fast_gate_works = false;       // port 0x92 bit 1 opens the gate
    uint8_t port92 = 0;
    bool reset_requested = false;       // port 0x92 written with bit 0 set
    uint8_t cmos_index = 0;

    // ---- VGA-style index/data registers: index port -> index -> value,
    // for 0x3b4/0x3d4 (CRTC), 0x3c4 (sequencer), 0x3ce (graphics). Other
    // ports read their last written value, or 0xff.
    std::map<uint16_t, std::map<uint8_t, uint8_t>> indexed_registers;
    std::map<uint16_t, uint8_t> port_values;

    // PortModel
    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

    // Used by the host bios_interrupt.
    void dispatch(uint8_t int_no, bios_regs& r);
    void log(std::string event) { events.push_back(std::move(event)); }

private:
    void install_default_services();
    uint8_t kbc_status();
    std::map<std::pair<uint8_t, uint16_t>, Handler> by_ax_;
    std::map<std::pair<uint8_t, uint8_t>, Handler> by_ah_;
    std::map<uint8_t, Handler> by_int_;
    std::map<uint16_t, PortIn> port_in_;
    std::map<uint16_t, PortOut> port_out_;
    std::map<uint16_t, uint8_t> index_of_;
    bool kbc_expect_output_port_ = false;
    bool kbc_output_full_ = false;
    size_t e820_replies_ = 0;
    int a20_countdown_ = -1;
    FakeBios* previous_ = nullptr;
    PortModel* previous_ports_ = nullptr;
};

// The FakeBios in force (the most recently created one).
FakeBios& fake_bios();

// "%02x" / "%04x" helpers for building expected event strings.
std::string hex2(unsigned v);
std::string hex4(unsigned v);

} // namespace host
