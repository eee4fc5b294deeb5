// The payload: the kernel ELF file followed by its relocation lists, gzipped,
// and the sizes the protected-mode entry code takes as literals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "elf_file.h"

namespace mkimage {

constexpr uint64_t kKernelLoadAddress = 0x1000000;          // link-time physical base
constexpr uint64_t kKernelTop2GiB = 0xffffffff80000000ull;  // lowest listed address
constexpr uint64_t kPayloadImageOffset = 0x3b4;            // payload_offset
constexpr uint64_t kPageSize = 0x1000;
constexpr uint64_t kElf64HeaderSize = 64;
constexpr uint64_t kElf64PhdrSize = 56;

// Size limits of the layout. The kernel is linked at 0xffffffff81000000, so
// its memory ends inside the top 2 GiB: at most 2 GiB - 16 MiB from its load
// address. The same bound on the inflated payload keeps the copy offset (a
// signed 32-bit displacement in the entry code) and init_size (a 32-bit
// header field) in range.
constexpr uint64_t kMaxKernelExtent = 0x7f000000;
constexpr uint64_t kMaxOutputLen = 0x7f000000;
constexpr uint64_t kMaxCopyOffset = 0x7ffff000;  // the entry code's leaq COPY_OFFSET(%rbp)

// Relocation lists of a kernel, each ascending. Entries are the low 32 bits
// of the patched field's link-time virtual address.
struct RelocLists {
  std::vector<uint32_t> r32;     // 32-bit fields that grow by the delta
  std::vector<uint32_t> inv32;   // 32-bit fields that shrink by it
  std::vector<uint32_t> r64;     // 64-bit fields that grow by it
};

// Checks the kernel's ELF header (ELF64, x86-64, EXEC) and the placement
// rule of its PT_LOAD segments. "" when it holds, else the refusal.
std::string check_kernel_layout(const ElfFile& kernel);

// Sorts the kernel's relocation records into the three lists; "" or the
// refusal. A field goes to a list when its value changes as the kernel moves;
// its entry names it where it is loaded, so a field of a segment linked at
// virtual 0 is named by that segment's place in the kernel's map.
std::string extract_relocations(const ElfFile& kernel, RelocLists& lists);

// "" when every entry of the lists names a whole field (4 bytes, 8 for the
// 64-bit list) of the bytes the decompressor places, else the first that
// does not.
std::string lists_inside_kernel(const ElfFile& kernel, const RelocLists& lists);

// "" when no two entries of the lists (in one list or in two) name fields
// that share a byte, else the first two that do.
std::string lists_disjoint(const RelocLists& lists);

// The lists in their on-disk order, lowest address first: 64-bit terminator,
// 64-bit entries, inverse terminator, inverse entries, 32-bit terminator,
// 32-bit entries (up to the end of the payload).
Bytes encode_lists(const RelocLists& lists);

// Reads the lists back from the end of an inflated payload, the way the
// decompressor walks them. `elf_length` receives where the 64-bit
// terminator starts. "" or what is wrong.
std::string decode_lists(const Bytes& inflated, RelocLists& lists, uint64_t& elf_length);

// The part of a kernel file the boot reads: the ELF header, the program
// headers and every segment's file bytes, up to the last of them; every
// other byte (debug sections, symbols, section headers, which carry build
// paths) becomes zero or is cut, and the header names no section table.
Bytes boot_elf_bytes(const ElfFile& kernel, const Bytes& file);

// Memory the kernel needs from its load address: its segments' extent,
// rounded up to a page.
uint64_t kernel_run_size(const ElfFile& kernel);

// The copy offset: the smallest multiple of 4 KiB that keeps the in-place
// margin (see copy_margin) and lets the image's region cover the kernel's
// run size. Both are functions of the payload alone, so the image step
// computes the same value again.
uint64_t copy_margin(uint64_t output_len);
uint64_t copy_offset_for(uint64_t payload_length, uint64_t output_len, uint64_t run_size);

// One gzip member: FLG 0, MTIME, XFL 2, OS 3, level-9 deflate, CRC-32, ISIZE.
bool gzip_member(const Bytes& data, uint32_t mtime, Bytes& out, std::string& err);

// Inflates a gzip member as the boot path does (fixed header, raw deflate).
bool gunzip_member(const Bytes& gz, Bytes& out, std::string& err);

// Simulates the boot: the member sits `input_offset` bytes above the output's
// start in one buffer and is inflated into the buffer's start in one pass.
// True when the result equals `expected`.
bool inflates_in_place(const Bytes& gz, uint64_t input_offset, const Bytes& expected);

struct Payload {
  Bytes gz;
  uint64_t output_len = 0;
  uint64_t run_size = 0;
  uint64_t copy_offset = 0;
  RelocLists lists;
};

// The whole `payload` step on a kernel file's bytes. "" or the refusal.
std::string build_payload(const Bytes& kernel_bytes, const std::string& name, uint32_t mtime,
                          Payload& out);

// The assembler include with the literals of the entry code.
std::string sizes_include(const Payload& p);

// MTIME / version date: SOURCE_DATE_EPOCH when set (decimal seconds), else now.
bool build_time(uint64_t& seconds, std::string& err);

}  // namespace mkimage
