// Shared pieces of the decompressor tests: the recorded console, the
// randomiser's stand-in, memory at fixed low addresses, gzip members made
// with the system's zlib, and a way to run a path that ends in a fatal stop.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "decompressor.h"
#include "hw/halt.h"

namespace test {

// Everything console_write printed since the last reset.
extern std::string console;
// What choose_load_address returns: its `output` argument when 0.
extern uint64_t chosen_address;
// Arguments of the last choose_load_address call.
extern uint64_t chosen_image_size;
extern uint64_t chosen_default;
// console_screen_setup and boot_console_init calls, in order.
extern std::vector<std::string> calls;

void reset();

// Each console_write call's text, in order.
extern std::vector<std::string> writes;

// Runs fn; returns the message the fatal stop printed (checking its framing),
// or "" when fn returned normally.
template <typename Fn> std::string fatal_message(Fn fn)
{
    reset();
    try {
        fn();
    } catch (const host::Halted&) {
        size_t n = writes.size();
        if (n < 3 || writes[n - 3] != "\n\n" || writes[n - 1] != "\n\n -- System halted")
            return "<halted without the framing>";
        return writes[n - 2];
    }
    return "";
}

// An anonymous mapping at a fixed address (the relocation formulas need
// addresses below 2 GiB). ok() is false when the address is taken.
class LowMemory {
public:
    LowMemory(uint64_t address, uint64_t size);
    ~LowMemory();
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;
    bool ok() const { return base_ != nullptr; }
    uint8_t* base() const { return base_; }
    uint64_t address() const { return (uint64_t)base_; }

private:
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
};

// A heap of `size` bytes for the driver's allocator, reset to empty.
class Heap {
public:
    explicit Heap(uint32_t size = BOOT_HEAP_SIZE);
    uint8_t* start() { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// gzip member of data: header with the given flag byte and fields, raw
// deflate at maximum compression, CRC-32 and size trailer.
struct GzipOptions {
    std::string name;            // FNAME when not empty
    std::string comment;         // FCOMMENT when not empty
    std::vector<uint8_t> extra;  // FEXTRA when not empty
    bool header_crc = false;     // FHCRC
    uint32_t crc_xor = 0;        // spoils the trailer's CRC-32
};
std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, const GzipOptions& options = {});

// Bytes that compress like code: repeated instruction-like runs with noise.
std::vector<uint8_t> code_like(size_t size, uint32_t seed);

} // namespace test
