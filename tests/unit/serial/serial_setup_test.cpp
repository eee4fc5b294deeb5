// The setup's serial console: the same options, with the command line read
// through its real-mode window, so a line at or above 1 MiB sets up nothing.
#include <gtest/gtest.h>

#include "fake_uart.h"
#include "hw/far.h"
#include "serial_console.h"
#include "setup.h"

struct boot_params boot_params;

namespace {

void put_line(uint32_t linear, const char* text)
{
    host::FarMemory& m = host::far_memory();
    for (uint32_t i = 0;; i++) {
        m.write8(linear + i, (uint8_t)text[i]);
        if (!text[i])
            break;
    }
}

TEST(SetupSerial, LineBelow1MiBSetsUpTheConsoleAndAboveDoesNot)
{
    struct Case { uint32_t line; int port; };
    for (Case c : {Case{0x9f000, 0x2f8}, Case{0x100000, 0}, Case{0x0, 0}}) {
        host::reset_far_memory();
        host::far_memory().a20 = true;
        if (c.line)
            put_line(c.line, "earlyprintk=ttyS1,115200");
        boot_params = {};
        boot_params.hdr.cmd_line_ptr = c.line;
        serial_console_port = 0;
        FakeUart uart(0x2f8);
        host::set_port_model(&uart);
        setup_console_init();
        host::set_port_model(nullptr);
        EXPECT_EQ(serial_console_port, c.port) << std::hex << c.line;
        if (c.port)
            EXPECT_EQ(uart.divisor(), 1);
        else
            EXPECT_TRUE(uart.writes.empty());
    }
}

} // namespace
