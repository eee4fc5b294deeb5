// The A20 address gate: the keyboard controller's wait, the wrap-around
// probe and the enabling loop (BIOS, keyboard controller, fast gate).
#include "bios.h"
#include "hw/far.h"
#include "hw/io.h"
#include "setup.h"

namespace {
constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_STATUS = 0x64;      // read: status; write: command
constexpr uint8_t KBC_OUTPUT_FULL = 0x01;
constexpr uint8_t KBC_INPUT_FULL = 0x02;
constexpr uint8_t KBC_CMD_WRITE_OUTPUT_PORT = 0xd1;
constexpr uint8_t KBC_OUTPUT_PORT_A20_ON = 0xdf;
constexpr uint8_t KBC_CMD_NULL = 0xff;
constexpr uint32_t KBC_MAX_POLLS = 100000;
constexpr int KBC_MAX_FF_READS = 32;   // status 0xff this often: no controller

constexpr uint16_t FAST_GATE_PORT = 0x92;
constexpr uint8_t FAST_GATE_A20 = 0x02;
constexpr uint8_t FAST_GATE_RESET = 0x01;

// The short probe serves where the gate may already be open; the long one, up to 2097152 writes,
// gives a gate just switched time to settle.
constexpr uint32_t A20_SHORT_PROBE = 32;
constexpr uint32_t A20_LONG_PROBE = 0x200000;
constexpr int A20_ATTEMPTS = 255;

// Linear 0x200 (vector 0x80) and, with A20 off, its alias at 0x100200.
constexpr uint16_t PROBE_LOW_OFFSET = 0x200;    // in segment 0
// 0xffff0 + 0x210 = 0x100200, which is 0x200 once address bit 20 is forced to zero.
constexpr uint16_t PROBE_HIGH_OFFSET = 0x210;   // in segment 0xffff
} // namespace

// Returns 0 once both controller buffers are empty, -1 after too many 0xff readings or when the
// polls run out. The 0xff readings are counted in total, not in a row.
int kbc_wait_empty(void)
{
    int ff_reads = 0;
    for (uint32_t polls = 0; polls < KBC_MAX_POLLS; polls++) {
        io_delay();
        uint8_t status = inb(KBC_STATUS);
        if (status == 0xff && ++ff_reads >= KBC_MAX_FF_READS)
            return -1;
        // A waiting byte is read and thrown away, since the buffer stays full until someone takes
        // it.
        if (status & KBC_OUTPUT_FULL) {
            io_delay();
            (void)inb(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

// Nonzero means A20 is on: the high address did not follow a write to the low one. Each round
// writes a new value, so a chance match does not last: if high memory holds 6, writing 6 matches,
// but writing 7 gives 7 ^ 6 = 1. FS and GS stay changed on return.
uint32_t a20_probe(uint32_t writes)
{
    set_fs(0x0000);
    set_gs(0xffff);
    uint32_t saved = rdfs32(PROBE_LOW_OFFSET);
    uint32_t value = saved;
    uint32_t result = 0;
    while (writes--) {
        wrfs32(++value, PROBE_LOW_OFFSET);
        io_delay();
        uint32_t seen = rdgs32(PROBE_HIGH_OFFSET);
        if (seen != value) {
            result = seen ^ value;
            break;
        }
    }
    // The probed dword is a live interrupt vector, so its old value must go back on both outcomes.
    wrfs32(saved, PROBE_LOW_OFFSET);
    return result;
}

int a20_enable(void)
{
    for (int attempt = 0; attempt < A20_ATTEMPTS; attempt++) {
        if (a20_probe(A20_SHORT_PROBE))
            return 0;

        struct bios_regs regs;
        bios_regs_init(&regs);
        regs.ax = SYSTEM_A20_ENABLE;
        bios_interrupt(BIOS_SYSTEM, &regs, nullptr);
        if (a20_probe(A20_SHORT_PROBE))
            return 0;

        // The wait also gives the BIOS request time to take effect, hence another probe before the
        // controller is touched.
        int kbc = kbc_wait_empty();
        if (a20_probe(A20_SHORT_PROBE))
            return 0;

        // Without a responding controller its commands are skipped and the fast gate is tried
        // directly.
        if (kbc == 0) {
            kbc_wait_empty();
            outb(KBC_CMD_WRITE_OUTPUT_PORT, KBC_STATUS);
            kbc_wait_empty();
            outb(KBC_OUTPUT_PORT_A20_ON, KBC_DATA);
            kbc_wait_empty();
            outb(KBC_CMD_NULL, KBC_STATUS);
            kbc_wait_empty();
            if (a20_probe(A20_LONG_PROBE))
                return 0;
        }

        uint8_t gate = inb(FAST_GATE_PORT);
        // Bit 0 of this port resets the machine, so it is cleared whatever was read: 0x01 is
        // written back as 0x02.
        gate = (uint8_t)((gate | FAST_GATE_A20) & ~FAST_GATE_RESET);
        outb(gate, FAST_GATE_PORT);
        if (a20_probe(A20_LONG_PROBE))
            return 0;
    }
    return -1;
}
