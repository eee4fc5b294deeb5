/*
 * Unwinds to the test's handler, running destructors on the way.
 */
#include "hw/halt.h"

[[noreturn]] void halt_forever(void)
{
    throw host::Halted{};
}
