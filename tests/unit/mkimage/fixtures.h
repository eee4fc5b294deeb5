// Small synthetic inputs for the builder's tests: a kernel ELF with every
// relocation kind, a setup program (ELF32) and a protected-mode part (ELF64)
// with the symbols the builder reads, and a way to run the real tool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
  uint64_t entry = 0x1000000;  // e_entry: the first segment's physical start
  std::string text_name = ".text";
  std::vector<WRela> text_relocs, data_relocs;
  uint32_t text_rela_info = ~0u;  // sh_info of .rela.text when not ~0 (a damaged file)
  // data_sym's section index when not 0 (a reserved one); with
  // `data_sym_xindex` set the file also has a .symtab_shndx giving that
  // word for data_sym (0 for the others).
  uint16_t data_sym_shndx = 0;
  std::optional<uint32_t> data_sym_xindex;
};

// The fixture kernel's section indexes.
enum : uint32_t { kSecText = 1, kSecData = 2, kSecBss = 3, kSecDebug = 4 };

// The contents of the fixture kernel's .debug_info section.
constexpr const char* kDebugPath = "/home/someone/src/ovrin/test-kernel/main.cpp";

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

// Where make_pm puts the link table (efi_entry_context, then the 13-field
// efi_call_context) and the thunk it names, for a payload of `payload_size`.
struct PmLinkTable {
  uint64_t table, record, table_end, thunk;
};
PmLinkTable pm_link_table(uint64_t payload_size);

struct PmSpec {
  Bytes payload;
  std::map<std::string, uint64_t> symbol_overrides;
  bool absolute_reloc_outside_got = false;
  // The relocation of the record's call_thunk slot and the value the file
  // holds there (default: the symbol's value + addend).
  uint32_t link_reloc_type = 1;  // R_X86_64_64
  uint64_t link_reloc_offset = 0x58;  // from efi_call_context
  std::string link_reloc_symbol = "efi_call_thunk";
  int64_t link_reloc_addend = 0;
  std::optional<uint64_t> link_slot_value;
  bool pc_reloc_in_link_table = false;  // an R_X86_64_PC32 on efi_entry_context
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
// SOURCE_DATE_EPOCH (empty: unset), OVRIN_BUILD_USER and OVRIN_BUILD_HOST
// unset unless `more_env` ("NAME=value ...", shell-safe) sets them.
CliResult run_mkimage(const std::string& args, const std::string& epoch = "1700000000",
                      const std::string& more_env = "");

}  // namespace mkimage::test
