/*
 * Reads an ELF executable held in memory and refuses it at the first table, range or index that
 * does not hold together. The parse goes through header, segments, sections, section names and
 * then symbols, and checks where each piece lies before reading it. Symbol lookup and the
 * relocation walk rely on those checks and do not repeat them. Relocations reach their symbols
 * through symtab_index_, which is filled beside symbols_, so the two must stay in step. A refusal
 * returns false with a message in err that starts with the file's name.
 */
#include "elf_file.h"

#include <algorithm>
#include <cstring>

namespace mkimage {

namespace {

// Compares by subtraction because off + len can wrap. With size 0x1000, off 0x800 and len
// 0xfffffffffffff900 the sum would wrap to 0x100 and seem to fit; here len is held against 0x800
// and fails. An empty range at exactly the end of the file passes.
bool in_file(uint64_t off, uint64_t len, size_t size) {
  return off <= size && len <= size - off;
}

}  // namespace

// Guards indexes that come from the file itself (e_shstrndx, sh_link) before they are used on
// sections_. A section that passes had its byte range checked when its header was read, so
// read_string can index the file with it.
bool ElfFile::table_bytes(uint32_t index, const std::string& what, std::string& err) const {
  if (index >= sections_.size()) {
    err = name_ + ": the " + what + " is section " + std::to_string(index) + ", which the file lacks (" +
          std::to_string(sections_.size()) + " sections)";
    return false;
  }
  const ElfSection& s = sections_[index];
  // NULL and NOBITS sections have no bytes; their offsets are not checked.
  if (s.type == kShtNull || s.type == kShtNobits) {
    err = name_ + ": the " + what + " (section " + std::to_string(index) + ") is of type " +
          std::to_string(s.type) + " and has no bytes in the file";
    return false;
  }
  return true;
}

// The table must have passed table_bytes. The bound is tested before each byte is read, so an
// offset past the table fails on the first round and a string without its NUL fails at the table's
// end. On failure out may hold the characters read so far.
bool ElfFile::read_string(const ElfSection& table, uint64_t offset, const std::string& what, std::string& out,
                          std::string& err) const {
  const uint8_t* b = bytes_->data();
  out.clear();
  for (uint64_t k = offset;; ++k) {
    if (k >= table.size) {
      err = name_ + ": " + what + " at offset " + hex(offset) + " runs past the end of its string table (" +
            hex(table.size) + " bytes)";
      return false;
    }
    if (!b[table.offset + k]) return true;
    out.push_back(char(b[table.offset + k]));
  }
}

// Steps depend on their order: section names need all the headers, and symbols need the sections
// and their string table. After a false return the members may be part filled or left from an
// earlier parse, so the object is fit only for another parse.
bool ElfFile::parse(const Bytes& bytes, const std::string& name, bool want64, std::string& err) {
  bytes_ = &bytes;
  name_ = name;
  is64_ = want64;
  const uint8_t* b = bytes.data();
  const size_t n = bytes.size();
  const char* klass = want64 ? "ELF64" : "ELF32";
  // 52 bytes is the ELF32 header, the smaller of the two, and is enough to read the class and
  // byte-order bytes below. The literal is split because E is a hex digit and would otherwise join
  // the \x7f escape.
  if (n < 52 || std::memcmp(b, "\x7f" "ELF", 4) != 0) {
    err = name + ": not an ELF file";
    return false;
  }
  if (b[4] != (want64 ? 2 : 1)) {
    err = name + ": not an " + klass + " file (class " + std::to_string(b[4]) + ")";
    return false;
  }
  if (b[5] != 1) {
    err = name + ": not a little-endian ELF file";
    return false;
  }
  const size_t ehsize = want64 ? 64 : 52;
  // The first length test admits 52 bytes, but the ELF64 fields reach up to offset 0x40, so the
  // full header size is tested before they are read.
  if (n < ehsize) {
    err = name + ": ELF header cut short";
    return false;
  }
  // Type and machine lie at the same offsets in both classes. They are stored without judgement;
  // the caller decides which machine it accepts.
  type_ = get16(b + 16);
  machine_ = get16(b + 18);
  entry_ = want64 ? get64(b + 0x18) : get32(b + 0x18);
  uint64_t phoff, shoff;
  uint16_t phentsize, phnum, shentsize, shnum, shstrndx;
  if (want64) {
    phoff = get64(b + 0x20);
    shoff = get64(b + 0x28);
    phentsize = get16(b + 0x36);
    phnum = get16(b + 0x38);
    shentsize = get16(b + 0x3a);
    shnum = get16(b + 0x3c);
    shstrndx = get16(b + 0x3e);
  } else {
    phoff = get32(b + 0x1c);
    shoff = get32(b + 0x20);
    phentsize = get16(b + 0x2a);
    phnum = get16(b + 0x2c);
    shentsize = get16(b + 0x2e);
    shnum = get16(b + 0x30);
    shstrndx = get16(b + 0x32);
  }
  const size_t want_ph = want64 ? 56 : 32, want_sh = want64 ? 64 : 40;
  // Grows to the furthest end of the header, tables, segments and sections as each is accepted. A
  // maximum is needed because ELF does not fix their order in the file.
  described_length_ = ehsize;

  segments_.clear();
  phoff_ = phnum ? phoff : 0;
  if (phnum) {
    if (phentsize != want_ph) {
      err = name + ": program headers of " + std::to_string(phentsize) + " bytes, not " +
            std::to_string(want_ph);
      return false;
    }
    if (!in_file(phoff, uint64_t(phnum) * phentsize, n)) {
      err = name + ": program-header table at " + hex(phoff) + " (" + std::to_string(phnum) +
            " entries) lies outside the file (" + hex(n) + " bytes)";
      return false;
    }
    described_length_ = std::max(described_length_, phoff + uint64_t(phnum) * phentsize);
    for (unsigned i = 0; i < phnum; ++i) {
      const uint8_t* p = b + phoff + i * phentsize;
      ElfSegment s;
      s.type = get32(p);
      // The two classes order these fields differently: ELF64 has p_flags right after the type,
      // ELF32 has it after the memory size. The flags are not kept.
      if (want64) {
        s.offset = get64(p + 8);
        s.vaddr = get64(p + 0x10);
        s.paddr = get64(p + 0x18);
        s.filesz = get64(p + 0x20);
        s.memsz = get64(p + 0x28);
      } else {
        s.offset = get32(p + 4);
        s.vaddr = get32(p + 8);
        s.paddr = get32(p + 12);
        s.filesz = get32(p + 16);
        s.memsz = get32(p + 20);
      }
      // Whatever its type: a copy of the file keeps every segment's bytes.
      if (!in_file(s.offset, s.filesz, n)) {
        err = name + ": segment " + std::to_string(i) + " file bytes " + hex(s.offset) + "+" +
              hex(s.filesz) + " lie outside the file (" + hex(n) + " bytes)";
        return false;
      }
      described_length_ = std::max(described_length_, s.offset + s.filesz);
      segments_.push_back(s);
    }
  }

  sections_.clear();
  std::vector<uint32_t> name_offsets;  // resolved once all headers are read
  symbols_.clear();
  symtab_index_.clear();
  // 0 stands for no symbol table, which is unambiguous because section 0 has to be the null
  // section.
  symtab_section_ = 0;
  if (shnum) {
    if (shentsize != want_sh) {
      err = name + ": section headers of " + std::to_string(shentsize) + " bytes, not " +
            std::to_string(want_sh);
      return false;
    }
    if (!in_file(shoff, uint64_t(shnum) * shentsize, n)) {
      err = name + ": section-header table at " + hex(shoff) + " (" + std::to_string(shnum) +
            " entries) lies outside the file (" + hex(n) + " bytes)";
      return false;
    }
    described_length_ = std::max(described_length_, shoff + uint64_t(shnum) * shentsize);
    for (unsigned i = 0; i < shnum; ++i) {
      const uint8_t* p = b + shoff + i * shentsize;
      ElfSection s;
      s.type = get32(p + 4);
      if (want64) {
        s.flags = get64(p + 8);
        s.addr = get64(p + 0x10);
        s.offset = get64(p + 0x18);
        s.size = get64(p + 0x20);
        s.link = get32(p + 0x28);
        s.info = get32(p + 0x2c);
        s.entsize = get64(p + 0x38);
      } else {
        s.flags = get32(p + 8);
        s.addr = get32(p + 12);
        s.offset = get32(p + 16);
        s.size = get32(p + 20);
        s.link = get32(p + 24);
        s.info = get32(p + 28);
        s.entsize = get32(p + 36);
      }
      // A NOBITS section such as .bss has a size but no file bytes, so its range may well pass the
      // end of the file and must not count towards the described length.
      if (s.type != kShtNobits && s.type != kShtNull) {
        if (!in_file(s.offset, s.size, n)) {
          err = name + ": section " + std::to_string(i) + " bytes " + hex(s.offset) + "+" + hex(s.size) +
                " lie outside the file (" + hex(n) + " bytes)";
          return false;
        }
        described_length_ = std::max(described_length_, s.offset + s.size);
      }
      name_offsets.push_back(get32(p));
      sections_.push_back(s);
    }
    // Section 0 is the null section; a file with anything else there was
    // not written by a linker.
    const ElfSection& null = sections_[0];
    // Size, link and info are left out of the test because ELF lets a file with very many sections
    // keep its real counts there.
    if (null.type != kShtNull || null.flags || null.addr || null.offset) {
      err = name + ": section 0 is not the null section (type " + std::to_string(null.type) + ", offset " +
            hex(null.offset) + ")";
      return false;
    }
    // Names from the section-name string table; index 0 (SHN_UNDEF) means
    // the file has none.
    if (shstrndx != 0) {
      if (!table_bytes(shstrndx, "section-name string table", err)) return false;
      for (unsigned i = 0; i < shnum; ++i)
        if (!read_string(sections_[shstrndx], name_offsets[i], "section " + std::to_string(i) + " name",
                         sections_[i].name, err))
          return false;
    }
    // Symbols from the (single) static symbol table.
    for (unsigned i = 0; i < shnum; ++i) {
      const ElfSection& sym = sections_[i];
      if (sym.type != kShtSymtab) continue;
      const size_t es = want64 ? 24 : 16;
      if (sym.entsize != es) {
        err = name + ": symbol table (section " + std::to_string(i) + ") has entries of " +
              std::to_string(sym.entsize) + " bytes, not " + std::to_string(es);
        return false;
      }
      if (!table_bytes(sym.link, "symbol string table of section " + std::to_string(i), err)) return false;
      const ElfSection& str = sections_[sym.link];
      symtab_section_ = i;
      // Division drops a partial entry at the end, so each symbol read below lies wholly inside
      // the section's checked range.
      const size_t count = sym.size / es;
      // Extended section indexes: one 32-bit word per symbol, in the
      // SHT_SYMTAB_SHNDX section that names this table.
      const ElfSection* xindex = nullptr;
      // If several index sections name this table, the last one is used.
      for (unsigned x = 0; x < shnum; ++x)
        if (sections_[x].type == kShtSymtabShndx && sections_[x].link == i) xindex = &sections_[x];
      symtab_index_.assign(count, 0);
      for (size_t k = 0; k < count; ++k) {
        const uint8_t* p = b + sym.offset + k * es;
        ElfSymbol s;
        const uint32_t nm = get32(p);
        if (want64) {
          s.shndx = get16(p + 6);
          s.value = get64(p + 8);
        } else {
          s.value = get32(p + 4);
          s.shndx = get16(p + 14);
        }
        const std::string what = "symbol " + std::to_string(k);
        if (!read_string(str, nm, what + " name", s.name, err)) return false;
        if (s.shndx == kShnXindex && xindex) {
          // Tested per symbol because the index section has its own size and may be shorter than
          // the symbol table.
          if (xindex->size / 4 <= k) {
            err = name + ": " + what + " (" + shown(s.name) + ") has its section index in .symtab_shndx, whose " +
                  std::to_string(xindex->size / 4) + " entries do not reach it";
            return false;
          }
          const uint32_t real = get32(b + xindex->offset + 4 * k);
          // The reserved range is refused even if the file has that many sections: a real index of
          // 0xfff1, once stored in shndx, would read as SHN_ABS. Passing values are below 0xff00,
          // so the cast to 16 bits loses nothing.
          if (real == kShnUndef || real >= shnum || real >= kShnLoReserve) {
            err = name + ": " + what + " (" + shown(s.name) + ") names section " + std::to_string(real) +
                  " through .symtab_shndx, which the file lacks (" + std::to_string(shnum) + " sections)";
            return false;
          }
          s.shndx = uint16_t(real);
        }
        // Section indices from SHN_LORESERVE up are special (absolute,
        // common, ...); below it they must name a section of the file.
        if (s.shndx != kShnUndef && s.shndx < kShnLoReserve && s.shndx >= shnum) {
          err = name + ": " + what + " (" + shown(s.name) + ") names section " + std::to_string(s.shndx) +
                ", which the file lacks (" + std::to_string(shnum) + " sections)";
          return false;
        }
        symbols_.push_back(s);
        // Taken after the push, so it is the position plus one: symbol 0 is stored at position 0
        // and recorded as 1, which leaves 0 free to mean none.
        symtab_index_[k] = symbols_.size();
      }
      // Later symbol tables are ignored; relocations refuses records that refer to one.
      break;
    }
  }
  return true;
}

// Returns the first defined symbol of that name in table order, without telling local from global.
// Reserved indexes such as SHN_ABS count as defined, so absolute symbols are found too.
std::optional<uint64_t> ElfFile::symbol(const std::string& want) const {
  for (const auto& s : symbols_)
    if (s.name == want && s.shndx != kShnUndef) return s.value;
  return std::nullopt;
}

// The records point into sections_ and symbols_, so they are valid only while this ElfFile lives
// and is not parsed again. On failure out keeps the records gathered before the bad one.
bool ElfFile::relocations(std::vector<ElfReloc>& out, std::string& err) const {
  out.clear();
  const uint8_t* b = bytes_->data();
  for (const auto& rs : sections_) {
    if (rs.type != kShtRela && rs.type != kShtRel) continue;
    if (rs.info >= sections_.size()) continue;
    const ElfSection& target = sections_[rs.info];
    // Drops records for debug sections and the like, which are not loaded. A section whose info is
    // 0 is dropped here as well, since parse made sure the null section has no flags.
    if (!(target.flags & kShfAlloc)) continue;
    if (rs.type == kShtRel) {
      err = name_ + ": section " + shown(rs.name) + " holds REL records, which x86-64 executables do not use";
      return false;
    }
    const size_t es = is64_ ? 24 : 12;
    if (rs.entsize != es) {
      err = name_ + ": section " + shown(rs.name) + " has entry size " + std::to_string(rs.entsize);
      return false;
    }
    for (uint64_t k = 0; k < rs.size / es; ++k) {
      const uint8_t* p = b + rs.offset + k * es;
      uint64_t off, info;
      int64_t addend;
      uint32_t type, symi;
      if (is64_) {
        off = get64(p);
        info = get64(p + 8);
        addend = int64_t(get64(p + 16));
        type = uint32_t(info);
        // ELF64 keeps the type in the low 32 bits and the symbol in the high 32:
        // 0x0000000500000002 is type 2, symbol 5. ELF32 splits at bit 8, so there 0x502 means the
        // same.
        symi = uint32_t(info >> 32);
      } else {
        off = get32(p);
        info = get32(p + 4);
        // The cast to int32_t comes before widening so that the sign is kept: 0xfffffffc becomes
        // -4, not 4294967292.
        addend = int32_t(get32(p + 8));
        type = uint32_t(info & 0xff);
        symi = uint32_t(info >> 8);
      }
      ElfReloc r;
      // In an executable r_offset is already the patched field's address;
      // the linker keeps it that way for --emit-relocs output.
      r.location = off;
      r.type = type;
      r.addend = addend;
      r.target = &target;
      r.symbol = nullptr;
      if (symi != 0) {
        // A symbol number has meaning only in the table that the section links to. With another
        // table it would pick an unrelated symbol, so the link must be the table that parse read.
        if (rs.link != symtab_section_ || symi >= symtab_index_.size() || symtab_index_[symi] == 0) {
          err = name_ + ": relocation in " + shown(rs.name) + " names symbol " + std::to_string(symi) +
                ", which the symbol table lacks";
          return false;
        }
        r.symbol = &symbols_[symtab_index_[symi] - 1];
      }
      out.push_back(r);
    }
  }
  return true;
}

// The type number is the index, so the order of the names is fixed. Entries 39 and 40 hold the
// place of numbers without a name here, which keeps R_X86_64_GOTPCRELX at 41. From 43 up the
// number itself is printed.
std::string x86_64_reloc_name(uint32_t type) {
  static const char* const names[] = {
      "R_X86_64_NONE",     "R_X86_64_64",        "R_X86_64_PC32",     "R_X86_64_GOT32",
      "R_X86_64_PLT32",    "R_X86_64_COPY",      "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT",
      "R_X86_64_RELATIVE", "R_X86_64_GOTPCREL",  "R_X86_64_32",       "R_X86_64_32S",
      "R_X86_64_16",       "R_X86_64_PC16",      "R_X86_64_8",        "R_X86_64_PC8",
      "R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64",  "R_X86_64_TPOFF64",  "R_X86_64_TLSGD",
      "R_X86_64_TLSLD",    "R_X86_64_DTPOFF32",  "R_X86_64_GOTTPOFF", "R_X86_64_TPOFF32",
      "R_X86_64_PC64",     "R_X86_64_GOTOFF64",  "R_X86_64_GOTPC32",  "R_X86_64_GOT64",
      "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC64", "R_X86_64_GOTPLT64", "R_X86_64_PLTOFF64",
      "R_X86_64_SIZE32",   "R_X86_64_SIZE64",    "R_X86_64_GOTPC32_TLSDESC", "R_X86_64_TLSDESC_CALL",
      "R_X86_64_TLSDESC",  "R_X86_64_IRELATIVE", "R_X86_64_RELATIVE64", "type 39",
      "type 40",           "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX"};
  if (type < sizeof names / sizeof names[0]) return names[type];
  return "type " + std::to_string(type);
}

}  // namespace mkimage
