// Stopping the processor for good. Logic includes "hw/halt.h"; host tests put
// a stand-in of the same name first on the include path.
#pragma once

#if !(defined(OVRIN_SETUP) || defined(OVRIN_PM))
#error "hw/halt.h is the machine's (the setup and the protected-mode part): a host build must find tests/host/hw first"
#endif

// Halts; on every wake-up (an NMI, say) halts again. Interrupts stay as they
// are.
[[noreturn]] static inline void halt_forever(void)
{
    for (;;)
        asm volatile("hlt");
}
