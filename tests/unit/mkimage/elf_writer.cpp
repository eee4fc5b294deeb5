/*
 * Serialises the segments, sections, symbols and relocations gathered in an ElfWriter into one ELF
 * image in memory. Section contents go in first, then the generated tables, then the section
 * headers; the space for the ELF header and program headers is set aside at the start and filled
 * last. That order matters, because the name table needs every section's name and the ELF header
 * needs the final section count and header offset.
 */
#include "elf_writer.h"

#include <algorithm>
#include <cstring>

namespace mkimage::test {

namespace {

// Byte image that grows on demand: each write first extends the buffer with zeros to cover its
// range, so writes may come in any order and gaps read as zero.
struct Out {
  Bytes b;
  void at_least(uint64_t n) {
    if (b.size() < n) b.resize(n, 0);
  }
  void put(uint64_t off, const void* p, size_t n) {
    at_least(off + n);
    std::memcpy(b.data() + off, p, n);
  }
  void u8(uint64_t off, uint8_t v) { put(off, &v, 1); }
  // The buffer has to grow before &b[off] is taken, because resizing can move the storage.
  void u16(uint64_t off, uint16_t v) { at_least(off + 2); put16(&b[off], v); }
  void u32(uint64_t off, uint32_t v) { at_least(off + 4); put32(&b[off], v); }
  void u64(uint64_t off, uint64_t v) { at_least(off + 8); put64(&b[off], v); }
};

}  // namespace

Bytes ElfWriter::build() const {
  Out o;
  const uint64_t ehsize = is64_ ? 64 : 52, phsize = is64_ ? 56 : 32, shsize = is64_ ? 64 : 40;
  const uint64_t phoff = ehsize;
  // Reserves the header space so that a section without an offset lands behind it; ELF64 with one
  // segment gives 64 + 56 = 120 bytes.
  o.at_least(phoff + segments_.size() * phsize);

  // Section contents at their offsets, in order.
  struct Placed {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link = 0, info = 0;
    uint64_t entsize = 0, align = 1;
  };
  std::vector<Placed> sh;
  // The null section takes index 0, which makes the 1-based numbers from section() match positions
  // in sh.
  sh.push_back({"", 0, 0, 0, 0, 0});
  for (const auto& s : sections_) {
    // Offset 0 means the current end of the buffer. NOBITS adds no bytes, so if contents end at
    // 0x2040 and a .bss follows, the next such section still starts at 0x2040.
    uint64_t off = s.offset ? s.offset : o.b.size();
    if (s.type != 8) o.put(off, s.data.data(), s.data.size());
    sh.push_back({s.name, s.type, s.flags, s.addr, off, s.type == 8 ? s.nobits_size : s.data.size()});
  }
  // Symbol table (+ its string table).
  auto append = [&](const Bytes& data) {
    // Rounds up to a multiple of 8, for example 0x2055 to 0x2058.
    uint64_t off = (o.b.size() + 7) & ~uint64_t(7);
    o.put(off, data.data(), data.size());
    if (data.empty()) o.at_least(off);
    return off;
  };
  // The leading NUL makes name offset 0 the empty name. Entry 0 of the symbol table stays zero as
  // the null symbol, so symbol i goes to slot i + 1, the number symbol() returned.
  Bytes strtab(1, 0), symtab;
  const size_t symsize = is64_ ? 24 : 16;
  symtab.resize(symsize * (symbols_.size() + 1), 0);
  for (size_t i = 0; i < symbols_.size(); ++i) {
    uint8_t* p = symtab.data() + symsize * (i + 1);
    put32(p, uint32_t(strtab.size()));
    strtab.insert(strtab.end(), symbols_[i].name.begin(), symbols_[i].name.end());
    strtab.push_back(0);
    if (is64_) {
      p[4] = 0x10;  // global, no type
      put16(p + 6, symbols_[i].shndx);
      put64(p + 8, symbols_[i].value);
    } else {
      put32(p + 4, uint32_t(symbols_[i].value));
      p[12] = 0x10;
      put16(p + 14, symbols_[i].shndx);
    }
  }
  // Taken before the push, so it is .symtab's own index. .strtab must be pushed directly after it,
  // since sh_link is symtab_index + 1; sh_info is 1 because only the null symbol is local.
  const uint32_t symtab_index = uint32_t(sh.size());
  uint64_t off = append(symtab);
  sh.push_back({".symtab", 2, 0, 0, off, symtab.size(), symtab_index + 1, 1, symsize, 8});
  off = append(strtab);
  sh.push_back({".strtab", 3, 0, 0, off, strtab.size()});
  if (!xindex_.empty()) {
    Bytes words(4 * (xindex_.size() + 1), 0);
    for (size_t i = 0; i < xindex_.size(); ++i) put32(&words[4 * (i + 1)], xindex_[i]);
    off = append(words);
    sh.push_back({".symtab_shndx", 18, 0, 0, off, words.size(), symtab_index, 0, 4, 4});
  }
  for (const auto& rs : relas_) {
    const size_t es = is64_ ? 24 : 12;
    Bytes data(es * rs.records.size(), 0);
    for (size_t i = 0; i < rs.records.size(); ++i) {
      const WRela& r = rs.records[i];
      uint8_t* p = data.data() + es * i;
      if (is64_) {
        put64(p, r.offset);
        // The symbol index sits above the type: symbol 3 with type 10 packs to 0x30000000a here
        // and to 0x30a in ELF32, which keeps just 8 bits of type.
        put64(p + 8, (uint64_t(r.sym) << 32) | r.type);
        put64(p + 16, uint64_t(r.addend));
      } else {
        put32(p, uint32_t(r.offset));
        put32(p + 4, (r.sym << 8) | (r.type & 0xff));
        put32(p + 8, uint32_t(r.addend));
      }
    }
    off = append(data);
    // The target must be a number returned by section(); sections_ has no null entry, hence the -
    // 1. Flag 0x40 says that sh_info holds a section index.
    sh.push_back({".rela" + sections_[rs.target - 1].name, 4, 0x40, 0, off, data.size(), symtab_index,
                  rs.info == ~0u ? rs.target : rs.info, es, 8});
  }
  // Section names.
  Bytes shstr(1, 0);
  std::vector<uint32_t> names;
  for (auto& s : sh) {
    names.push_back(s.name.empty() ? 0 : uint32_t(shstr.size()));
    if (!s.name.empty()) {
      shstr.insert(shstr.end(), s.name.begin(), s.name.end());
      shstr.push_back(0);
    }
  }
  // The name table is itself a section, so its index and name are fixed before its contents are
  // written; names stays parallel to sh.
  const uint32_t shstr_index = uint32_t(sh.size());
  names.push_back(uint32_t(shstr.size()));
  for (char ch : std::string(".shstrtab")) shstr.push_back(uint8_t(ch));
  shstr.push_back(0);
  off = append(shstr);
  sh.push_back({".shstrtab", 3, 0, 0, off, shstr.size()});
  const uint64_t shoff = (o.b.size() + 7) & ~uint64_t(7);

  // Section headers.
  for (size_t i = 0; i < sh.size(); ++i) {
    const uint64_t p = shoff + i * shsize;
    const Placed& s = sh[i];
    o.u32(p, names[i]);
    o.u32(p + 4, s.type);
    if (is64_) {
      o.u64(p + 8, s.flags);
      o.u64(p + 0x10, s.addr);
      o.u64(p + 0x18, s.offset);
      o.u64(p + 0x20, s.size);
      o.u32(p + 0x28, s.link);
      o.u32(p + 0x2c, s.info);
      o.u64(p + 0x30, s.align);
      o.u64(p + 0x38, s.entsize);
    } else {
      o.u32(p + 8, uint32_t(s.flags));
      o.u32(p + 12, uint32_t(s.addr));
      o.u32(p + 16, uint32_t(s.offset));
      o.u32(p + 20, uint32_t(s.size));
      o.u32(p + 24, s.link);
      o.u32(p + 28, s.info);
      o.u32(p + 32, uint32_t(s.align));
      o.u32(p + 36, uint32_t(s.entsize));
    }
  }
  // Program headers.
  for (size_t i = 0; i < segments_.size(); ++i) {
    const uint64_t p = phoff + i * phsize;
    const WSegment& s = segments_[i];
    o.u32(p, s.type);
    if (is64_) {
      // Flags 7 mean read, write and execute. ELF64 keeps them second, ELF32 next to last.
      o.u32(p + 4, 7);
      o.u64(p + 8, s.offset);
      o.u64(p + 0x10, s.vaddr);
      o.u64(p + 0x18, s.paddr);
      o.u64(p + 0x20, s.filesz);
      o.u64(p + 0x28, s.memsz);
      o.u64(p + 0x30, 0x1000);
    } else {
      o.u32(p + 4, uint32_t(s.offset));
      o.u32(p + 8, uint32_t(s.vaddr));
      o.u32(p + 12, uint32_t(s.paddr));
      o.u32(p + 16, uint32_t(s.filesz));
      o.u32(p + 20, uint32_t(s.memsz));
      o.u32(p + 24, 7);
      o.u32(p + 28, 0x1000);
    }
  }
  // ELF header.
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', uint8_t(is64_ ? 2 : 1), 1, 1};
  o.put(0, ident, 16);
  o.u16(16, type_);
  o.u16(18, machine_);
  o.u32(20, 1);
  if (is64_) {
    o.u64(0x18, entry_);
    o.u64(0x20, segments_.empty() ? 0 : phoff);
    o.u64(0x28, shoff);
    o.u16(0x34, uint16_t(ehsize));
    o.u16(0x36, uint16_t(phsize));
    o.u16(0x38, uint16_t(segments_.size()));
    o.u16(0x3a, uint16_t(shsize));
    o.u16(0x3c, uint16_t(sh.size()));
    o.u16(0x3e, uint16_t(shstr_index));
  } else {
    o.u32(0x18, uint32_t(entry_));
    o.u32(0x1c, segments_.empty() ? 0 : uint32_t(phoff));
    o.u32(0x20, uint32_t(shoff));
    o.u16(0x28, uint16_t(ehsize));
    o.u16(0x2a, uint16_t(phsize));
    o.u16(0x2c, uint16_t(segments_.size()));
    o.u16(0x2e, uint16_t(shsize));
    o.u16(0x30, uint16_t(sh.size()));
    o.u16(0x32, uint16_t(shstr_index));
  }
  return o.b;
}

}  // namespace mkimage::test
