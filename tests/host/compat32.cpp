// The C++ half of the compatibility-mode harness (compat32.S): the routine's
// calls back from 32-bit code, and the entry points of compat32.h.
#include "compat32.h"

#include <sys/wait.h>
#include <unistd.h>

#include "hw/cpu.h"

struct hook_args {
    uint32_t eax, ebx, ecx, edx;
};

extern "C" {
extern regs32 compat32_regs;
extern uint32_t compat32_hook_op;
extern hook_args compat32_hook_args;
void compat32_call(uint32_t fn);
void compat32_probe();

// One instruction of the routine, asked of the scripted processor.
void compat32_hook()
{
    hook_args& a = compat32_hook_args;
    switch (compat32_hook_op) {
    case 1: {
        cpuid_regs r = cpuid(a.eax);
        a = {r.eax, r.ebx, r.ecx, r.edx};
        break;
    }
    case 2: {
        uint64_t v = rdmsr(a.ecx);
        a.eax = (uint32_t)v;
        a.edx = (uint32_t)(v >> 32);
        break;
    }
    case 3:
        wrmsr(a.ecx, (uint64_t)a.edx << 32 | a.eax);
        break;
    }
}
}

regs32 run32(void (*fn)(), regs32 r)
{
    r.eflags |= 0x2;
    r.eflags &= EFLAGS_USER_BITS | 0x2;
    compat32_regs = r;
    compat32_call((uint32_t)(uintptr_t)fn);
    return compat32_regs;
}

bool compat32_available()
{
    static const bool available = [] {
        if ((uintptr_t)&compat32_probe >= 0x100000000ull)
            return false; // linked with PIE: out of 32-bit code's reach
        pid_t child = fork();
        if (child == 0) {
            regs32 r = run32(compat32_probe, regs32{});
            _exit(r.eax == 0x32 ? 0 : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}
