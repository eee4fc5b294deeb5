// The A20 gate (probe, keyboard-controller wait, the enabling loop) and the
// switch to protected mode, over the scripted PC.
#include "support.h"

namespace {

// With A20 off, address bit 20 is dropped, so 0x100200 folds onto this dword; the test below
// writes both.
constexpr uint32_t PROBE_LINEAR = 0x200;

using A20 = SetupTest;

// Reduces the event log to the steps that can open the gate: writes to ports 64, 60 and 92, and
// BIOS call 2401. rfind(x, 0) == 0 is a prefix test. Status reads are left out because their
// number depends on how long the controller wait runs.
std::vector<std::string> gate_writes(const host::FakeBios& b)
{
    std::vector<std::string> out;
    for (const auto& e : b.events)
        if (e.rfind("out 64", 0) == 0 || e.rfind("out 60", 0) == 0 || e.rfind("out 92", 0) == 0 ||
            e.rfind("int 15 ax=2401", 0) == 0)
            out.push_back(e);
    return out;
}

TEST_F(A20, ProbeSeesTheFoldAndRestoresTheProbedDword)
{
    host::FarMemory& m = host::far_memory();
    for (bool on : {false, true}) {
        m.a20 = on;
        m.write32(PROBE_LINEAR, 0xcafef00d);
        m.write32(0x100200, 0x11111111);
        uint32_t r = a20_probe(32);
        // A nonzero result means on; the value itself is not fixed.
        EXPECT_EQ(r != 0, on);
        EXPECT_EQ(m.read32(PROBE_LINEAR), 0xcafef00du) << "A20 " << (on ? "on" : "off");
    }
}

// The list includes the BIOS call, so an empty one shows that a20_enable probes before trying
// anything.
TEST_F(A20, AlreadyOnTouchesNothing)
{
    host::far_memory().a20 = true;
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_TRUE(gate_writes(bios).empty());
}

TEST_F(A20, BiosCallOpensTheGate)
{
    bios.bios_a20_works = true;
    EXPECT_EQ(a20_enable(), 0);
    // Nothing follows the BIOS call, so the gate is probed again right after it and the controller
    // is left alone.
    EXPECT_EQ(gate_writes(bios), (std::vector<std::string>{"int 15 ax=2401"}));
}

TEST_F(A20, BiosGateOpeningLateIsSeenAfterTheControllerWait)
{
    bios.bios_a20_works = true;
    // The probe straight after the BIOS call still finds the gate shut. The controller wait then
    // reads the status, which opens it, so a further probe between the wait and the first
    // controller write has to notice.
    bios.bios_a20_delay = 1; // opens on the first status read
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_EQ(gate_writes(bios), (std::vector<std::string>{"int 15 ax=2401"})) << "the controller is not programmed";
}

TEST_F(A20, KeyboardControllerSequence)
{
    bios.kbc_gate_works = true;
    EXPECT_EQ(a20_enable(), 0);
    // The order matters: df on port 60 is the data byte for command d1 on port 64. No write to
    // port 92 follows, as the gate is open by then.
    EXPECT_EQ(gate_writes(bios),
              (std::vector<std::string>{"int 15 ax=2401", "out 64 d1", "out 60 df", "out 64 ff"}));
}

TEST_F(A20, FastGateSetsA20AndNeverTheResetBit)
{
    bios.fast_gate_works = true;
    bios.port92 = 0x01; // reset bit reads back set on some chipsets
    EXPECT_EQ(a20_enable(), 0);
    auto writes = gate_writes(bios);
    ASSERT_FALSE(writes.empty());
    // Bit 1 of port 92 is A20 and bit 0 resets the machine. From the value 01 read back, setting
    // bit 1 and clearing bit 0 gives 02; merely setting bit 1 would write 03 and reset. Earlier
    // attempts also log writes, hence the look at the last one.
    EXPECT_EQ(writes.back(), "out 92 02");
    EXPECT_FALSE(bios.reset_requested);
}

TEST_F(A20, WithoutKeyboardControllerOnlyBiosAndFastGateAreTried)
{
    bios.kbc_present = false;
    bios.fast_gate_works = true;
    EXPECT_EQ(a20_enable(), 0);
    // The failed controller wait makes the loop skip ports 64 and 60 and go straight to the fast
    // gate.
    EXPECT_EQ(gate_writes(bios), (std::vector<std::string>{"int 15 ax=2401", "out 92 02"}));
}

// The read counts pin down the limits. 1000 busy polls take 1001 reads, the last finding the
// buffer empty; a controller that stays busy is given up after 100000. The scripted case
// alternates 32 values of 0xff with 31 of 0x02, so the 32nd 0xff arrives on read 63; a counter
// that restarted on 0x02 would go on reading.
TEST_F(A20, ControllerWaitResults)
{
    struct Case {
        const char* what;
        bool present;
        int busy_polls;
        std::deque<uint8_t> script;
        int result;
        size_t status_reads; // 0: don't check
    } cases[] = {
        {"empty at once", true, 0, {}, 0, 1},
        {"busy a while", true, 1000, {}, 0, 1001},
        {"never empties", true, 1 << 30, {}, -1, 100000},
        {"no controller: 32 reads of 0xff", false, 0, {}, -1, 32},
        {"0xff count is not reset by other values", true, 1 << 30,
         {0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02,
          0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02,
          0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02,
          0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff, 0x02, 0xff},
         -1, 63},
    };
    for (const Case& c : cases) {
        host::FakeBios b;
        b.kbc_present = c.present;
        b.kbc_busy_polls = c.busy_polls;
        b.kbc_status_script = c.script;
        size_t reads = 0;
        // The hook just counts; returning false leaves the value to the scripted controller.
        b.on_port_in(0x64, [&](uint16_t, uint8_t&) {
            reads++;
            return false;
        });
        EXPECT_EQ(kbc_wait_empty(), c.result) << c.what;
        if (c.status_reads) {
            EXPECT_EQ(reads, c.status_reads) << c.what;
        }
    }
}

TEST_F(A20, ControllerWaitDrainsTheOutputBuffer)
{
    // Status bit 0 says a byte is waiting in the output buffer. Two such replies must cause two
    // reads of port 60, and the 0x00 ends the wait.
    bios.kbc_status_script = {0x01, 0x01, 0x00};
    bios.logged_in_ports = {0x60};
    EXPECT_EQ(kbc_wait_empty(), 0);
    EXPECT_EQ(bios.events_matching("in 60").size(), 2u);
}

// ---- enter_protected_mode

using ProtectedMode = SetupTest;

// The scripted PC throws at the protected-mode jump, which is how control gets back here with the
// entry and parameter addresses. A plain return records a failure and yields a zeroed record so
// the caller can finish.
host::ProtectedModeEntered enter()
{
    try {
        enter_protected_mode();
    } catch (const host::ProtectedModeEntered& e) {
        return e;
    }
    ADD_FAILURE() << "enter_protected_mode returned or halted";
    return {};
}

// Drops BIOS calls and port reads, leaving port writes, cli, the hook, the table loads and the
// jump in their order.
std::vector<std::string> switch_events(const host::FakeBios& b)
{
    std::vector<std::string> out;
    for (const auto& e : b.events)
        if (e.rfind("int", 0) != 0 && e.rfind("in ", 0) != 0)
            out.push_back(e);
    return out;
}

TEST_F(ProtectedMode, SequenceWithoutLoaderHook)
{
    // With the gate open already, a20_enable adds no port writes to the nine events counted below.
    host::far_memory().a20 = true;
    host::far_memory().ds = 0x9000;
    boot_params.hdr.code32_start = 0x100000;
    auto jump = enter();
    auto ev = switch_events(bios);
    ASSERT_EQ(ev.size(), 9u);
    // Interrupts must be off before the empty IDT at ev[6] is loaded, since no interrupt could be
    // served from then on.
    EXPECT_EQ(ev[0], "cli");
    EXPECT_EQ(ev[1], "out 70 80");
    EXPECT_EQ(ev[2], "out f0 00");
    EXPECT_EQ(ev[3], "out f1 00");
    EXPECT_EQ(ev[4], "out a1 ff");
    // fb has just bit 2 clear: all lines of the first interrupt controller are masked except the
    // cascade from the second, which ff has masked completely.
    EXPECT_EQ(ev[5], "out 21 fb");
    EXPECT_EQ(ev[6], "lidt 0000 00000000");
    // Limit 0x27 means 40 bytes, five descriptors of 8. The base depends on where the table lies,
    // so it is not compared.
    EXPECT_EQ(ev[7].substr(0, 10), "lgdt 0027 ");
    EXPECT_EQ(ev[8], "pm_jump");
    EXPECT_EQ(jump.entry, 0x100000u);
    EXPECT_EQ(jump.params, 0x90000u + setup_offset(&boot_params));
    EXPECT_FALSE(bios.interrupts_enabled);
}

TEST_F(ProtectedMode, LoaderHookRunsInsteadOfNmiMaskAndInterruptsStayOff)
{
    host::far_memory().a20 = true;
    boot_params.hdr.realmode_swtch = 0x12345678; // segment 0x1234, offset 0x5678
    boot_params.hdr.code32_start = 0x2000000;   // a loader moved the entry
    auto jump = enter();
    auto ev = switch_events(bios);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], "hook 1234:5678");
    EXPECT_EQ(ev[1], "cli") << "a hook that leaves interrupts on must not see them on after the IDT is gone";
    // The NMI mask belongs to the path without a hook; with one, that is the hook's business.
    EXPECT_TRUE(bios.events_matching("out 70").empty());
    EXPECT_EQ(jump.entry, 0x2000000u);
}

TEST_F(ProtectedMode, InterruptsAreOffBeforeTheA20Work)
{
    bios.fast_gate_works = true;
    // Starting from true makes the test fail as well if port 92 is not written at all.
    bool on_during_gate = true;
    bios.on_port_out(0x92, [&](uint16_t, uint8_t) {
        on_during_gate = bios.interrupts_enabled;
        return false;
    });
    enter();
    EXPECT_FALSE(on_during_gate);
}

} // namespace
