// Small synthetic inputs for the builder's tests: a kernel ELF with every
// relocation kind, a setup program (ELF32) and a protected-mode part (ELF64)
// with the symbols the builder reads, and a way to run the real tool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bytes.h"
#include "elf_writer.h"

namespace mkimage::test {

constexpr uint64_t kVBase = 0xffffffff81000000ull;  // the kernel's virtual base
constexpr uint64_t kText = kVBase, kData = kVBase + 0x1000;

// Symbol indices of the fixture kernel.
enum : uint32_t { kSymEntry = 1, kSymAbs = 2, kSymUndef = 3, kSymData = 4 };

struct KernelSpec {
  bool is64 = true;
  uint16_t machine = 62, type = 2;
  std::vector<WSegment> segments = {
      {1, 0x1000, kText, 0x1000000, 0x100, 0x100},
      {1, 0x2000, kData, 0x1001000, 0x40, 0x2000},
  };
  std::vector<WRela> text_relocs, data_relocs;
  uint32_t text_rela_info = ~0u;  // sh_info of .rela.text when not ~0 (a damaged file)
};

// Relocations of every kind the lists carry or skip (see payload_test).
KernelSpec kernel_with_all_kinds();
Bytes make_kernel(const KernelSpec& spec);

struct SetupSpec {
  uint64_t data_end = 0x600;       // _setup_data_end; the signature is the 4 bytes before it
  uint32_t signature = 0x5a5aaa55;
  bool stray_byte_past_end = false;  // code or data beyond the signature
  bool byte_in_pe_area = false;
  std::map<std::string, uint64_t> symbol_overrides;
};
Bytes make_setup(const SetupSpec& spec);

struct PmSpec {
  Bytes payload;
  std::map<std::string, uint64_t> symbol_overrides;
  bool absolute_reloc_outside_got = false;
};
Bytes make_pm(const PmSpec& spec);

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

void write_file(const std::string& path, const Bytes& b);
bool file_exists(const std::string& path);

struct CliResult {
  int status;          // exit code
  std::string err;     // what it wrote to stderr
  std::string out;
};
// Runs ovrin-mkimage with `args` (already shell-safe), with the given
// SOURCE_DATE_EPOCH (empty: unset).
CliResult run_mkimage(const std::string& args, const std::string& epoch = "1700000000");

}  // namespace mkimage::test
