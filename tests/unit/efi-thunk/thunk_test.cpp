// efi_call_thunk on the host: ms_abi targets (the firmware's convention, as
// GCC compiles it) record what they receive and clobber everything the
// Microsoft convention lets a callee clobber; the harness checks what the
// stub's System V code relies on afterwards.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "thunk_call.h"

extern "C" {
uint64_t host_fake_cr0;  // CR0 of the host build (tests/host/hw/cr0_asm.h)
}

namespace {

constexpr uint64_t kCr0Ts = 1u << 3;
constexpr uint64_t kCr0 = 0x80050033;  // PG, AM, WP, NE, ET, MP, PE

struct ThunkCall {
    uint64_t function;
    uint64_t args[6];
    uint64_t misalign;
    uint64_t keep[6];
    uint8_t xmm[6][16];
    uint64_t result;
    uint64_t keep_after[6];
    uint8_t xmm_after[6][16];
    uint64_t rsp_before, rsp_after;
};
static_assert(offsetof(ThunkCall, args) == TC_ARGS);
static_assert(offsetof(ThunkCall, misalign) == TC_MISALIGN);
static_assert(offsetof(ThunkCall, keep) == TC_KEEP);
static_assert(offsetof(ThunkCall, xmm) == TC_XMM);
static_assert(offsetof(ThunkCall, result) == TC_RESULT);
static_assert(offsetof(ThunkCall, keep_after) == TC_KEEP_AFTER);
static_assert(offsetof(ThunkCall, xmm_after) == TC_XMM_AFTER);
static_assert(offsetof(ThunkCall, rsp_before) == TC_RSP_BEFORE);
static_assert(offsetof(ThunkCall, rsp_after) == TC_RSP_AFTER);
static_assert(sizeof(ThunkCall) == TC_SIZE);

extern "C" void thunk_harness_run(ThunkCall* c);

// What the last target saw.
struct Seen {
    int calls = 0;
    int arity = -1;
    uint64_t args[6] = {};
    uint64_t entry_rsp = 0;  // RSP on the target's first instruction
    uint64_t cr0 = 0;
};
Seen seen;

constexpr uint64_t kResult = 0x8000000000000005ull;  // an EFI error status: the top bit must survive

// Clobbers what a Microsoft x64 callee may change: RAX, RCX, RDX, R8-R11,
// XMM0-XMM5, its 32-byte shadow area, CR0 (the thunk must restore it); and
// uses RBX, RBP (through the frame), RSI, RDI, R12-R15, which GCC saves and
// restores as the convention requires.
__attribute__((ms_abi, noinline)) void clobber(uint64_t shadow)
{
    host_fake_cr0 = 0xdead0000 | kCr0Ts;
    asm volatile(
        "movq $-1, %%rax\n\tmovq $-1, %%rcx\n\tmovq $-1, %%rdx\n\t"
        "movq $-1, %%r8\n\tmovq $-1, %%r9\n\tmovq $-1, %%r10\n\tmovq $-1, %%r11\n\t"
        "movq $-1, %%rbx\n\tmovq $-1, %%rsi\n\tmovq $-1, %%rdi\n\t"
        "movq $-1, %%r12\n\tmovq $-1, %%r13\n\tmovq $-1, %%r14\n\tmovq $-1, %%r15\n\t"
        "pcmpeqd %%xmm0, %%xmm0\n\tpcmpeqd %%xmm1, %%xmm1\n\tpcmpeqd %%xmm2, %%xmm2\n\t"
        "pcmpeqd %%xmm3, %%xmm3\n\tpcmpeqd %%xmm4, %%xmm4\n\tpcmpeqd %%xmm5, %%xmm5"
        ::: "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15",
            "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
    // The caller's shadow area belongs to the callee.
    asm volatile("movq $-1, 0(%0)\n\tmovq $-1, 8(%0)\n\tmovq $-1, 16(%0)\n\tmovq $-1, 24(%0)"
                 : : "r"(shadow) : "memory");
}

// The target's RSP on entry: its frame pointer + 8 (the return address).
#define ENTRY_RSP() (reinterpret_cast<uint64_t>(__builtin_frame_address(0)) + 8)

__attribute__((ms_abi, noinline)) uint64_t record(int arity, uint64_t entry_rsp, const uint64_t* args)
{
    ++seen.calls;
    seen.arity = arity;
    seen.entry_rsp = entry_rsp;
    seen.cr0 = host_fake_cr0;
    for (int i = 0; i < arity; ++i)
        seen.args[i] = args[i];
    clobber(entry_rsp + 8);
    return kResult + uint64_t(arity);
}

__attribute__((ms_abi, noinline)) uint64_t target0()
{
    return record(0, ENTRY_RSP(), nullptr);
}
__attribute__((ms_abi, noinline)) uint64_t target1(uint64_t a1)
{
    uint64_t a[] = {a1};
    return record(1, ENTRY_RSP(), a);
}
__attribute__((ms_abi, noinline)) uint64_t target2(uint64_t a1, uint64_t a2)
{
    uint64_t a[] = {a1, a2};
    return record(2, ENTRY_RSP(), a);
}
__attribute__((ms_abi, noinline)) uint64_t target3(uint64_t a1, uint64_t a2, uint64_t a3)
{
    uint64_t a[] = {a1, a2, a3};
    return record(3, ENTRY_RSP(), a);
}
__attribute__((ms_abi, noinline)) uint64_t target4(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4)
{
    uint64_t a[] = {a1, a2, a3, a4};
    return record(4, ENTRY_RSP(), a);
}
__attribute__((ms_abi, noinline)) uint64_t target5(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    uint64_t a[] = {a1, a2, a3, a4, a5};
    return record(5, ENTRY_RSP(), a);
}
__attribute__((ms_abi, noinline)) uint64_t target6(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                                   uint64_t a6)
{
    uint64_t a[] = {a1, a2, a3, a4, a5, a6};
    return record(6, ENTRY_RSP(), a);
}

const void* const kTargets[] = {
    reinterpret_cast<const void*>(target0), reinterpret_cast<const void*>(target1),
    reinterpret_cast<const void*>(target2), reinterpret_cast<const void*>(target3),
    reinterpret_cast<const void*>(target4), reinterpret_cast<const void*>(target5),
    reinterpret_cast<const void*>(target6),
};

// One call through the harness with distinct values everywhere.
ThunkCall call(int arity, uint64_t misalign, uint64_t cr0)
{
    ThunkCall c;
    std::memset(&c, 0, sizeof c);
    c.function = reinterpret_cast<uint64_t>(kTargets[arity]);
    for (int i = 0; i < 6; ++i)
        c.args[i] = 0xa1a1a1a100000000ull * uint64_t(i + 1) + 0x1111 * uint64_t(i + 1);
    c.misalign = misalign;
    for (int i = 0; i < 6; ++i)
        c.keep[i] = 0x6b6b000000000000ull | uint64_t(i + 1) << 8;
    for (int r = 0; r < 6; ++r)
        for (int b = 0; b < 16; ++b)
            c.xmm[r][b] = uint8_t(0x10 * r + b + 1);
    seen = Seen{};
    host_fake_cr0 = cr0;
    thunk_harness_run(&c);
    return c;
}

TEST(EfiCallThunk, PassesZeroToSixArgumentsInTheMicrosoftPositions)
{
    for (int n = 0; n <= 6; ++n) {
        SCOPED_TRACE("arguments: " + std::to_string(n));
        const ThunkCall c = call(n, 0, kCr0);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.arity, n);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(seen.args[i], c.args[i]) << "a" << i + 1;
        EXPECT_EQ(c.result, kResult + uint64_t(n)) << "RAX passed through unchanged";
    }
}

// Whatever the caller's alignment: RSP a multiple of 16 at the call, so
// 8 mod 16 on the service's first instruction; RSP back as it was.
TEST(EfiCallThunk, AlignsTheStackForTheServiceAndRestoresIt)
{
    for (uint64_t misalign : {0, 8}) {
        SCOPED_TRACE("caller's RSP off by " + std::to_string(misalign));
        const ThunkCall c = call(6, misalign, kCr0);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.entry_rsp % 16, 8u);
        // Return address, 32-byte shadow area, a5, a6 below the thunk's frame,
        // which lies below the caller's return address and a6.
        EXPECT_LE(seen.entry_rsp + 8 + 0x20 + 16, c.rsp_before - 8);
        EXPECT_EQ(seen.args[4], c.args[4]);
        EXPECT_EQ(seen.args[5], c.args[5]);
        EXPECT_EQ(c.rsp_after, c.rsp_before);
        EXPECT_EQ(c.result, kResult + 6);
    }
}

// The service clobbers XMM0-XMM5, its shadow area and CR0 (and saves what it
// must): the stub gets XMM0-XMM5, RBX, RBP, R12-R15 back, and CR0 as it was,
// with TS clear during the call and set again afterwards if it was set.
TEST(EfiCallThunk, KeepsXmmCalleeSavedRegistersAndCr0)
{
    for (uint64_t cr0 : {kCr0, kCr0 | kCr0Ts}) {
        for (uint64_t misalign : {0, 8}) {
            SCOPED_TRACE("CR0 " + std::to_string(cr0) + ", misalign " + std::to_string(misalign));
            const ThunkCall c = call(4, misalign, cr0);
            ASSERT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.cr0, cr0 & ~kCr0Ts) << "TS clear while the firmware runs";
            EXPECT_EQ(host_fake_cr0, cr0) << "CR0 written back";
            for (int r = 0; r < 6; ++r)
                EXPECT_EQ(0, std::memcmp(c.xmm_after[r], c.xmm[r], 16)) << "XMM" << r;
            const char* names[] = {"RBX", "RBP", "R12", "R13", "R14", "R15"};
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(c.keep_after[i], c.keep[i]) << names[i];
            EXPECT_EQ(c.result, kResult + 4);
        }
    }
}

} // namespace
