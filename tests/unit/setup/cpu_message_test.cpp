// What the setup program tells the user about an unsuitable processor, with
// the real feature logic over a scripted processor. The feature words are
// read once per program run, so each case runs in a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fake_bios.h"
#include "hw/cpu.h"
#include "setup.h"

// The page the command-line search reads (main.cpp is not linked here).
struct boot_params boot_params;

namespace {

// Bit positions in EDX of CPUID leaf 1. LM below is in EDX of leaf 0x80000001, so the two sets
// must not be mixed.
constexpr uint32_t FPU = 1u << 0, MSR = 1u << 5, PAE = 1u << 6, CX8 = 1u << 8, CMOV = 1u << 15,
                   FXSR = 1u << 24, SSE = 1u << 25, SSE2 = 1u << 26;
constexpr uint32_t ALL_WORD0 = FPU | MSR | PAE | CX8 | CMOV | FXSR | SSE | SSE2;
constexpr uint32_t LM = 1u << 29;

// What the child sends back: the return value of setup_validate_cpu and the text on its screen. A
// result of 99 means the pipe or the child failed, and screen then says which.
struct Outcome {
    int result;
    std::string screen;
};

// Runs setup_validate_cpu on the processor cpu in a child process.
Outcome check(host::FakeCpu cpu)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {99, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        // The child sends its answer as "result|screen", for example "0|" for a processor that
        // passes. Its feature words vanish with it, so the next case reads them afresh.
        close(fds[0]);
        host::FakeBios bios;
        host::set_cpu(&cpu);
        int r = setup_validate_cpu();
        std::string out = std::to_string(r) + "|" + bios.screen;
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void)ignored;
        // _exit skips the exit handlers and buffered output inherited from the test runner, which
        // would otherwise run or print a second time.
        _exit(0);
    }
    // Until the parent closes its own write end, read would not report end of file and the loop
    // below would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid, so a child with more output than the pipe holds cannot
    // block while the parent waits for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The number contains no bar, so the first one is the separator and any later bar stays part
    // of the screen text.
    size_t bar = out.find('|');
    if (bar == std::string::npos)
        return {99, "child died: " + out};
    return {std::stoi(out.substr(0, bar)), out.substr(bar + 1)};
}

// Packs family and model as leaf 1 EAX has them: family 6, model 0xe gives 0x6e0. Leaf 0x80000000
// announces extended leaves up to 0x80000008, which makes the one carrying the long mode bit valid
// to ask for.
host::FakeCpu cpu_with(const char* vendor, uint32_t family, uint32_t model, uint32_t edx1, uint32_t edx_ext)
{
    host::FakeCpu c;
    c.set_vendor(0xd, vendor);
    c.set_leaf(1, family << 8 | model << 4, 0, 0, edx1);
    c.set_leaf(0x80000000, 0x80000008, 0, 0, 0);
    c.set_leaf(0x80000001, 0, 0, 0, edx_ext);
    return c;
}

// A processor below the required level gets the level message alone: the family 5 case lacks CMOV
// and SSE too, yet no feature is listed. Features are named only once long mode is present, in bit
// order, with a space after each name. The last case has no on_wrmsr callback, so writing the
// register changes nothing and SSE stays missing.
TEST(CpuMessages, WhatTheUserIsTold)
{
    struct Case {
        const char* what;
        host::FakeCpu cpu;
        int result;
        const char* screen;
    } cases[] = {
        {"a 64-bit processor passes quietly", cpu_with("GenuineIntel", 6, 0xe, ALL_WORD0, LM), 0, ""},
        {"family 6 without long mode", cpu_with("GenuineIntel", 6, 0xe, ALL_WORD0, 0), -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 15 without long mode shows as i686", cpu_with("GenuineIntel", 15, 2, ALL_WORD0, 0), -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 5", cpu_with("GenuineIntel", 5, 2, FPU | CX8, 0), -1,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
        {"long mode without CMOV and SSE2", cpu_with("GenuineIntel", 6, 0xf, ALL_WORD0 & ~(CMOV | SSE2), LM), -1,
         "This kernel requires the following features not present on the CPU:\r\ncmov sse2 \r\n"},
        {"AMD with SSE switched off still lacking SSE2 after the fix",
         cpu_with("AuthenticAMD", 15, 1, ALL_WORD0 & ~(SSE | SSE2), LM), -1,
         "This kernel requires the following features not present on the CPU:\r\nsse sse2 \r\n"},
    };
    for (const Case& c : cases) {
        Outcome o = check(c.cpu);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(o.screen, c.screen) << c.what;
    }
}

TEST(CpuMessages, ProcessorsWithoutCpuid)
{
    host::FakeCpu i486; // no CPUID (ID does not toggle), AC toggles
    // 0x40000 is EFLAGS bit 18, AC. A processor that can toggle it but not ID is reported as i486;
    // the next one can toggle neither and is reported as i386.
    i486.changeable_flags = 0x40000;
    Outcome o = check(i486);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.screen, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");

    host::FakeCpu i386;
    i386.changeable_flags = 0;
    o = check(i386);
    EXPECT_EQ(o.screen, "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n");
}

TEST(CpuMessages, AmdWithSseSwitchedOffIsFixedQuietly)
{
    host::FakeCpu amd = cpu_with("AuthenticAMD", 15, 1, ALL_WORD0 & ~(SSE | SSE2), LM);
    amd.msrs[0xc0010015] = 1u << 15;
    // The SSE bits return to leaf 1 only when bit 15 is written as zero, so the test passes only
    // if CPUID is read again after the write.
    amd.on_wrmsr = [](host::FakeCpu& c, uint32_t msr, uint64_t v) {
        if (msr == 0xc0010015 && !(v & (1u << 15)))
            c.leaves[1].edx |= SSE | SSE2;
    };
    Outcome o = check(amd);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.screen, "");
}

} // namespace
