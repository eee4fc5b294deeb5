// A read-only view of an ELF executable (ELF32 or ELF64, little-endian), as
// much as the image builder needs: program headers, sections, symbols and
// the relocation records that `ld --emit-relocs` keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace mkimage {

constexpr uint16_t kElfTypeExec = 2;
constexpr uint16_t kElfMachineX86_64 = 62;
constexpr uint16_t kElfMachine386 = 3;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtRel = 9;
constexpr uint32_t kShtSymtabShndx = 18;
constexpr uint64_t kShfAlloc = 0x2;
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnLoReserve = 0xff00;
constexpr uint16_t kShnAbs = 0xfff1;
constexpr uint16_t kShnCommon = 0xfff2;
constexpr uint16_t kShnXindex = 0xffff;  // the index is in .symtab_shndx

struct ElfSegment {
  uint32_t type;
  uint64_t offset, vaddr, paddr, filesz, memsz;
};

struct ElfSection {
  std::string name;
  uint32_t type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t entsize;
};

struct ElfSymbol {
  std::string name;
  uint64_t value;
  // The section the symbol lies in; a reserved index (SHN_ABS, SHN_COMMON,
  // ...) as the file gives it. SHN_XINDEX is replaced by the index that
  // the file's .symtab_shndx holds for the symbol, and stays only when the
  // file has no such table.
  uint16_t shndx;
};

// One relocation record, with the section it patches and its symbol.
struct ElfReloc {
  uint64_t location;       // link-time address of the patched field
  uint32_t type;
  int64_t addend;
  const ElfSection* target;
  const ElfSymbol* symbol;  // null for symbol index 0
};

class ElfFile {
 public:
  // Parses `bytes` (kept by reference: it must outlive the ElfFile). `name`
  // prefixes every message. `want64` selects ELF64 or ELF32.
  bool parse(const Bytes& bytes, const std::string& name, bool want64, std::string& err);

  const std::string& name() const { return name_; }
  const Bytes& bytes() const { return *bytes_; }
  uint16_t type() const { return type_; }
  uint16_t machine() const { return machine_; }
  uint64_t entry() const { return entry_; }  // e_entry
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  // The end of everything the file describes (headers, tables, sections,
  // segments): its length as a linker wrote it.
  uint64_t described_length() const { return described_length_; }
  uint64_t phoff() const { return phoff_; }  // 0 without program headers

  std::optional<uint64_t> symbol(const std::string& name) const;

  // Every record of every SHT_RELA section that applies to an allocated
  // section, in file order. SHT_REL sections against allocated sections are
  // refused (x86-64 executables use RELA).
  bool relocations(std::vector<ElfReloc>& out, std::string& err) const;

 private:
  // Section `index` as a table the reader will read: it must exist and
  // have bytes in the file (the parse checked where they lie).
  bool table_bytes(uint32_t index, const std::string& what, std::string& err) const;
  // The NUL-terminated string at `offset` of a string table.
  bool read_string(const ElfSection& table, uint64_t offset, const std::string& what, std::string& out,
                   std::string& err) const;

  const Bytes* bytes_ = nullptr;
  std::string name_;
  bool is64_ = true;
  uint16_t type_ = 0, machine_ = 0;
  uint64_t entry_ = 0;
  uint64_t described_length_ = 0, phoff_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<size_t> symtab_index_;  // ELF symbol index -> symbols_ index (+1; 0 = none)
  uint32_t symtab_section_ = 0;
};

// Human-readable name of an x86-64 relocation type, "type N" when unknown.
std::string x86_64_reloc_name(uint32_t type);

}  // namespace mkimage
