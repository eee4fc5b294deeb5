// Host stand-in for halting the processor: the "halt" throws host::Halted, so
// a test can run a path that ends in a fatal stop and look at what it left.
#pragma once

namespace host {
struct Halted {};
} // namespace host

[[noreturn]] void halt_forever(void);
