// Shared pieces of the fuzz targets: a reader that takes fields from the
// fuzzer's bytes (zeros once they run out), a property check that ends the
// run with a message, and what makes the host stand-ins' own checks (gtest
// failures in the fake firmware) fatal outside a test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Fields in order from the input; reads past its end give 0 (or nothing).
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

    size_t left() const { return n_; }
    bool empty() const { return n_ == 0; }

    uint8_t u8()
    {
        if (!n_)
            return 0;
        n_--;
        return *p_++;
    }
    uint16_t u16() { return (uint16_t)(u8() | (uint16_t)u8() << 8); }
    uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
    uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }
    bool flag() { return u8() & 1; }
    // A value in [0, n) (0 for n == 0).
    uint32_t below(uint32_t n) { return n ? u32() % n : 0; }
    uint8_t below8(uint8_t n) { return n ? (uint8_t)(u8() % n) : 0; }

    // The next count bytes (fewer when the input ends).
    std::vector<uint8_t> bytes(size_t count)
    {
        if (count > n_)
            count = n_;
        std::vector<uint8_t> out(p_, p_ + count);
        p_ += count;
        n_ -= count;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(n_); }

private:
    const uint8_t* p_;
    size_t n_;
};

// Ends the run when a property does not hold: the message, then abort(),
// which libFuzzer reports as a crash and keeps the input.
[[noreturn]] void fail(const char* file, int line, const std::string& what);

// Makes every gtest failure the host stand-ins report (ADD_FAILURE in the
// fake firmware) abort the run. Call once, from LLVMFuzzerInitialize or the
// first input.
void gtest_failures_abort();

std::string hex(uint64_t v);

} // namespace fuzz

#define FUZZ_CHECK(cond, what)                                   \
    do {                                                         \
        if (!(cond))                                             \
            ::fuzz::fail(__FILE__, __LINE__, std::string(#cond) + ": " + (what)); \
    } while (0)
