// A tiny ELF writer for test fixtures: segments, sections at chosen file
// offsets, a symbol table and RELA sections, in ELF32 or ELF64.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace mkimage::test {

struct WSegment {
  uint32_t type;
  uint64_t offset, vaddr, paddr, filesz, memsz;
};

struct WSection {
  std::string name;
  uint32_t type;    // 1 PROGBITS, 8 NOBITS
  uint64_t flags;   // 2 ALLOC, 4 EXEC, 1 WRITE
  uint64_t addr;
  uint64_t offset;  // file offset of the contents (0: placed after the others)
  Bytes data;       // contents (NOBITS: only the size counts)
  uint64_t nobits_size = 0;
};

struct WSymbol {
  std::string name;
  uint64_t value;
  uint16_t shndx;  // section index (1-based in the file: index 0 is the null section)
};

struct WRela {
  uint64_t offset;  // address of the patched field
  uint32_t type;
  uint32_t sym;     // 1-based index into the symbols (0: no symbol)
  int64_t addend = 0;
};

class ElfWriter {
 public:
  ElfWriter(bool is64, uint16_t machine, uint16_t type) : is64_(is64), machine_(machine), type_(type) {}
  void segment(const WSegment& s) { segments_.push_back(s); }
  // Returns the section's index in the file.
  uint32_t section(const WSection& s) {
    sections_.push_back(s);
    return uint32_t(sections_.size());
  }
  uint32_t symbol(const WSymbol& s) {
    symbols_.push_back(s);
    return uint32_t(symbols_.size());
  }
  void entry(uint64_t e) { entry_ = e; }
  // A .symtab_shndx section for the symbol table: one word per symbol
  // (`words[0]` for the first symbol given to symbol(); the null symbol's
  // word is 0).
  void symtab_shndx(const std::vector<uint32_t>& words) { xindex_ = words; }
  // A RELA section for `target_section`, named after it; `info` replaces its
  // sh_info (a damaged file) when not ~0.
  void rela(uint32_t target_section, const std::vector<WRela>& r, uint32_t info = ~0u) {
    relas_.push_back({target_section, r, info});
  }
  Bytes build() const;

 private:
  struct RelaSet {
    uint32_t target;
    std::vector<WRela> records;
    uint32_t info;
  };
  bool is64_;
  uint16_t machine_, type_;
  uint64_t entry_ = 0;
  std::vector<uint32_t> xindex_;
  std::vector<WSegment> segments_;
  std::vector<WSection> sections_;
  std::vector<WSymbol> symbols_;
  std::vector<RelaSet> relas_;
};

}  // namespace mkimage::test
