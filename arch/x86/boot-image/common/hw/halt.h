// Stopping the processor for good. Logic includes "hw/halt.h"; host tests put
// a stand-in of the same name first on the include path.
#pragma once

// Halts; on every wake-up (an NMI, say) halts again. Interrupts stay as they
// are.
[[noreturn]] static inline void halt_forever(void)
{
    for (;;)
        asm volatile("hlt");
}
