// Little-endian reads and writes on byte buffers, and file helpers, for the
// image builder. Every read is bounds-checked by the caller's length tests;
// these helpers only do the arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

using Bytes = std::vector<uint8_t>;

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16); }
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)); put16(p + 2, uint16_t(v >> 16)); }
inline void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)); put32(p + 4, uint32_t(v >> 32)); }

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// "0x1a2b" for messages.
std::string hex(uint64_t v);

// Bytes of a file as a message may show them: control characters, bytes
// from 0x7f up and the backslash become \xNN escapes, so that nothing a
// file holds reaches the terminal raw.
std::string shown(const std::string& bytes);

// Whole file into `out`; false with `err` set when it cannot be read or
// is not a regular file (a device, pipe or directory has no length to
// read up to).
bool read_file(const std::string& path, Bytes& out, std::string& err);

// Writes each (path, bytes) pair to a temporary file beside its path, then
// renames all of them into place: on any failure every output path is left
// as it was (absent, or the file it held before).
struct OutputFile {
  std::string path;
  const Bytes* bytes;
};
bool write_files_atomically(const std::vector<OutputFile>& files, std::string& err);

}  // namespace mkimage
