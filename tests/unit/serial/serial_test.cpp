// The serial console options and the UART against fake UARTs at 0x3f8 and
// 0x2f8, with the command line read as the decompressor reads it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "boot_params.h"
#include "decompressor.h"
#include "fake_uart.h"
#include "serial.h"

// SetUp points this at the fixture's page, where set_line stores the command line address. The
// heap bounds below are not assigned by any test here and stay null.
struct boot_params* boot_params_ptr;
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace {

// Two UARTs; any access elsewhere is counted.
struct TwoUarts : host::PortModel {
    FakeUart com1{0x3f8}, com2{0x2f8};
    int stray = 0;
    FakeUart* at(uint16_t port)
    {
        // Each UART owns eight ports from its base, so 0x3ff still belongs to com1 and 0x400
        // counts as stray.
        if (port >= 0x3f8 && port < 0x400)
            return &com1;
        if (port >= 0x2f8 && port < 0x300)
            return &com2;
        return nullptr;
    }
    uint8_t in8(uint16_t port) override
    {
        FakeUart* u = at(port);
        if (!u) {
            stray++;
            return 0xff;
        }
        return u->in8(port);
    }
    void out8(uint16_t port, uint8_t v) override
    {
        FakeUart* u = at(port);
        if (!u) {
            stray++;
            return;
        }
        u->out8(port, v);
    }
};

struct SerialTest : ::testing::Test {
    TwoUarts uarts;
    struct boot_params page = {};
    std::string line;
    // The table tests also call this by hand before each case, because a port chosen by one case
    // would otherwise still be set in the next.
    void SetUp() override
    {
        serial_console_port = 0;
        boot_params_ptr = &page;
        // The model is registered by address. Assigning a new TwoUarts to the member resets the
        // registers but keeps that address, so the registration stays good until TearDown removes
        // it.
        host::set_port_model(&uarts);
    }
    void TearDown() override { host::set_port_model(nullptr); }
    // The text is kept in a member because the page holds only its address, which must stay valid
    // while the options are read. The address is split into 32-bit halves: 0x7f0012345678 becomes
    // 0x12345678 in the header and 0x7f00 in the extension.
    void set_line(const std::string& text)
    {
        line = text;
        uint64_t a = (uint64_t)(uintptr_t)line.c_str();
        page.hdr.cmd_line_ptr = (uint32_t)a;
        page.ext_cmd_line_ptr = (uint32_t)(a >> 32);
    }
};

struct OptionCase {
    std::string line;
    int port;    // 0: no serial console
    int divisor; // expected divisor latch
};

TEST_F(SerialTest, OptionsChooseThePortAndSpeed)
{
    const std::string zeros25(25, '0'), zeros49(49, '0');
    // The divisor is 115200 / speed, so 12 marks the default of 9600. "0X2F8" with a capital X is
    // not taken as a port but as a speed of 760, giving 151. "ttyS1," and 25 zeros fill the 31
    // bytes read, which leaves a speed of 0 and so the default. A usable earlyprintk wins over
    // console=, and of two console= options the last one counts.
    const OptionCase cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,115200", 0x3f8, 1},
        {"earlyprintk=ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS0", 0x3f8, 12},
        {"earlyprintk=ttyS2", 0x3f8, 12},
        {"earlyprintk=ttyS7", 0x3f8, 12},
        {"earlyprintk=,ttyS1", 0x2f8, 12},
        {"earlyprintk=serial,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=serial,0x0", 0x3f8, 12},
        {"earlyprintk=serial,0x2f8,0x1c200", 0x2f8, 1},
        {"earlyprintk=serial,0X2F8", 0x3f8, 115200 / 760},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=serial,ttyS", 0x3f8, 12},
        {"earlyprintk=serial,38400n8", 0x3f8, 3},
        {"earlyprintk=serial,230400", 0x3f8, 0}, // above the clock: divisor 0, written as is
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=", 0, 0},
        {"earlyprintk", 0, 0},
        {"earlyprintk=ttyS1," + zeros25 + "115200", 0x2f8, 12}, // only 31 bytes are read
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"console=uart,io,1016,9600", 0x3f8, 12},
        {"console=uart,io,0x2f8,", 0x2f8, 12},
        {"console=uart8250,io,0x3f8,0", 0x3f8, 12},
        {"console=uart,io,0x2f8," + zeros49 + "57600", 0x2f8, 12}, // only 63 bytes are read
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,mmio,0x3f8", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"console=uart,io,0x2f8 console=tty0", 0, 0},
        {"earlyprintk=vga console=uart,io,0x2f8,19200", 0x2f8, 6},
        {"earlyprintk=ttyS1 console=uart,io,0x3f8,38400", 0x2f8, 12},
        {"", 0, 0},
    };
    for (const OptionCase& c : cases) {
        SetUp();
        uarts = TwoUarts();
        set_line(c.line);
        serial_options_apply();
        EXPECT_EQ(serial_console_port, c.port) << c.line;
        EXPECT_EQ(uarts.stray, 0) << c.line;
        // Port 0 selects no UART, so the loop then requires both to be untouched and the case's
        // divisor is not looked at.
        FakeUart* chosen = c.port == 0x3f8 ? &uarts.com1 : c.port == 0x2f8 ? &uarts.com2 : nullptr;
        for (FakeUart* u : {&uarts.com1, &uarts.com2}) {
            if (u != chosen) {
                EXPECT_TRUE(u->writes.empty()) << c.line << ": UART " << std::hex << u->base << " touched";
                continue;
            }
            EXPECT_EQ(u->divisor(), c.divisor) << c.line;
            // 0x03 also shows that the divisor latch bit was cleared again, so later writes at
            // offset 0 reach the transmit register.
            EXPECT_EQ(u->lcr, 0x03) << c.line;
            EXPECT_EQ(u->ier, 0x00) << c.line;
            EXPECT_EQ(u->fcr, 0x00) << c.line;
            EXPECT_EQ(u->mcr, 0x03) << c.line;
        }
    }
}

// A speed that is 0 once cut to 32 bits is the default, not a division by
// zero.
TEST_F(SerialTest, SpeedThatWrapsToZeroGivesTheDefault)
{
    // Both spellings are 2^32, whose low 32 bits are 0.
    for (const char* text : {"earlyprintk=serial,4294967296", "earlyprintk=ttyS1,0x100000000",
                             "console=uart,io,0x3f8,4294967296"}) {
        SetUp();
        uarts = TwoUarts();
        set_line(text);
        serial_options_apply();
        // This has to stop the test, because with port 0 the choice below would fall to com2 and
        // check the wrong UART.
        ASSERT_NE(serial_console_port, 0) << text;
        FakeUart& u = serial_console_port == 0x3f8 ? uarts.com1 : uarts.com2;
        EXPECT_EQ(u.divisor(), 12) << text;
    }
    uarts = TwoUarts();
    serial_port_init(0x3f8, 0);
    EXPECT_EQ(uarts.com1.divisor(), 12);
}

TEST_F(SerialTest, ConsoleWithoutSpeedKeepsTheUartsSpeed)
{
    struct Case { uint16_t divisor; int expected; };
    // A divisor of 3 means 38400 and has to come back as 3. A latch of 0 gives no speed to keep,
    // so the default divisor 12 is written.
    for (Case c : {Case{1, 1}, Case{12, 12}, Case{0, 12}, Case{3, 3}}) {
        SetUp();
        uarts = TwoUarts();
        uarts.com1.dll = (uint8_t)c.divisor;
        uarts.com1.dlm = (uint8_t)(c.divisor >> 8);
        uarts.com1.lcr = 0x1b; // what firmware left, divisor latch hidden
        set_line("console=uart8250,io,0x3f8");
        serial_options_apply();
        EXPECT_EQ(serial_console_port, 0x3f8);
        EXPECT_EQ(uarts.com1.divisor(), c.expected) << "divisor " << c.divisor;
    }
}

TEST_F(SerialTest, ReadBaudRestoresTheLineControl)
{
    uarts.com1.lcr = 0x1b;
    uarts.com1.dll = 0x80;
    // The latch bytes join to 0x0180 = 384, so the speed is 300. With both bytes 0 the function
    // reports 0 instead of dividing by zero.
    uarts.com1.dlm = 0x01; // divisor 384
    EXPECT_EQ(uart_read_baud(0x3f8), 115200 / 384);
    EXPECT_EQ(uarts.com1.lcr, 0x1b);
    uarts.com1.dll = uarts.com1.dlm = 0;
    EXPECT_EQ(uart_read_baud(0x3f8), 0);
}

TEST_F(SerialTest, PortInitWritesTheRegistersInOrder)
{
    uarts.com2.lcr = 0x40;
    serial_port_init(0x2f8, 300); // divisor 384: both latch bytes matter
    // The order matters because offsets 0 and 1 change meaning with bit 7 of the line control. The
    // first write clears that bit, so the 0x00 at offset 1 reaches the interrupt enable register.
    // 0x83 then opens the latch for 0x80 and 0x01, which is 384, and the last 0x03 closes it.
    const std::vector<std::pair<int, uint8_t>> want = {
        {3, 0x03}, {1, 0x00}, {2, 0x00}, {4, 0x03}, {3, 0x83}, {0, 0x80}, {1, 0x01}, {3, 0x03},
    };
    EXPECT_EQ(uarts.com2.writes, want);
    EXPECT_EQ(serial_console_port, 0x2f8);
}

// A base port from the top of the int range: its registers are the sums in
// 16 bits, with no overflow on the way.
TEST_F(SerialTest, RegistersOfAPortAtTheTopOfTheIntRangeWrapIn16Bits)
{
    struct Writes : host::PortModel {
        std::vector<uint16_t> ports;
        void out8(uint16_t port, uint8_t) override { ports.push_back(port); }
    } writes;
    host::set_port_model(&writes);
    set_line("console=uart,io,0x7ffffffc,9600");
    serial_options_apply();
    EXPECT_EQ(serial_console_port, 0x7ffffffc);
    serial_write_byte(serial_console_port, 'A');
    // The base cut to 16 bits is 0xfffc, so offset 3 is 0xffff and offset 4 wraps to 0x0000.
    // Adding 4 to 0x7ffffffc as an int would overflow. The last entry is the 'A' going to the
    // transmit register.
    const std::vector<uint16_t> want = {0xffff, 0xfffd, 0xfffe, 0x0000, 0xffff, 0xfffc, 0xfffd, 0xffff, 0xfffc};
    EXPECT_EQ(writes.ports, want);
}

TEST_F(SerialTest, ByteOutputWaitsBoundedThenWritesAnyway)
{
    serial_write_byte(0x3f8, 'A');
    EXPECT_EQ(uarts.com1.status_reads, 1);
    EXPECT_EQ(uarts.com1.sent, "A");

    uarts.com1.ready = false;
    uarts.com1.status_reads = 0;
    serial_write_byte(0x3f8, 'B');
    // A transmitter that never reports ready is polled 65535 times, and then the byte is sent
    // regardless, so a dead UART cannot hang the boot.
    EXPECT_EQ(uarts.com1.status_reads, 65535);
    EXPECT_EQ(uarts.com1.sent, "AB");
}

} // namespace
