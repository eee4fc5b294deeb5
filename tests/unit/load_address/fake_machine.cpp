// Stand-ins for what the randomiser calls outside its own file: the
// decompressor's globals, its console, its feature query and its access to
// the command line. The command-line search itself is the shared one.
#include "fake_machine.h"

#include "cmdline.h"
#include "cpu_features.h"
#include "decompressor.h"

struct boot_params* boot_params_ptr;
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace fake {
std::string console;

void set_features(host::FakeCpu& cpu, bool rdrand, bool tsc)
{
    cpu.set_vendor(1, "GenuineIntel");
    cpu.set_leaf(1, 0x000306a9, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0);
}
} // namespace fake

void console_write(const char* text) { fake::console += text; }

// The decompressor's query reads the words once per boot; here every call
// asks the fake processor again, so each test can bring its own.
bool cpu_has_feature(uint32_t n)
{
    cpuid_regs leaf1 = cpuid(1);
    uint32_t word = n / 32 == 0 ? leaf1.edx : n / 32 == 4 ? leaf1.ecx : 0;
    return (word >> (n % 32)) & 1;
}

// The decompressor's view of the command line: the page's 64-bit address,
// read as flat memory.
namespace {
const volatile uint8_t* window;
}
int boot_cmdline(linear_address* line)
{
    *line = (linear_address)boot_cmdline_address(boot_params_ptr);
    return 0;
}
uint32_t cmdline_window_open(linear_address line)
{
    window = (const volatile uint8_t*)(line & ~(linear_address)15);
    return (uint32_t)(line & 15);
}
uint8_t cmdline_window_byte(uint32_t offset) { return window[offset]; }
void cmdline_window_close(void) { window = nullptr; }
