// tk-reloc-table KERNEL.elf: fills the test kernel's relocation table
// (tk_reloc_table.h) in place, after the link. The lists are the image
// builder's own (extract_relocations), the values what the linker wrote into
// each field; the block lies in a loaded section and holds no relocation, so
// writing it changes neither the lists nor any field. Running it again on
// its own output writes the same bytes.
#include <cstdio>
#include <string>

#include "bytes.h"
#include "elf_file.h"
#include "payload.h"
#include "tk_reloc_table.h"

namespace {

using namespace mkimage;

constexpr uint64_t kKernelVirt = kKernelTop2GiB + kKernelLoadAddress;
constexpr uint32_t kShtNobits = 8;

// File offset of `length` bytes at link-time virtual address `at` inside one
// loaded section with file bytes.
bool section_bytes(const ElfFile& k, uint64_t at, uint64_t length, uint64_t& offset) {
  for (const ElfSection& s : k.sections())
    if ((s.flags & kShfAlloc) && s.type != kShtNobits && at >= s.addr && at - s.addr <= s.size &&
        length <= s.size - (at - s.addr)) {
      offset = s.offset + (at - s.addr);
      return true;
    }
  return false;
}

// File offset of the field a list entry names: through the PT_LOAD segment
// that places it (the entry names where the field is loaded).
bool field_bytes(const ElfFile& k, uint32_t entry, uint64_t width, uint64_t& offset) {
  const uint64_t placed = uint64_t(int64_t(int32_t(entry))) - kKernelVirt;
  for (const ElfSegment& g : k.segments()) {
    if (g.type != kPtLoad || g.paddr < kKernelLoadAddress) continue;
    const uint64_t dest = g.paddr - kKernelLoadAddress;
    if (placed >= dest && placed - dest <= g.filesz && width <= g.filesz - (placed - dest)) {
      offset = g.offset + (placed - dest);
      return true;
    }
  }
  return false;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tk-reloc-table: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tk-reloc-table KERNEL.elf\n");
    return 2;
  }
  const std::string path = argv[1];
  Bytes file;
  std::string err;
  if (!read_file(path, file, err)) return fail(err);
  ElfFile k;
  if (!k.parse(file, path, true, err)) return fail(err);
  RelocLists lists;
  if (std::string e = extract_relocations(k, lists); !e.empty()) return fail(e);
  const auto start = k.symbol("tk_reloc_table"), end = k.symbol("tk_reloc_table_end");
  if (!start || !end || *end < *start) return fail(path + ": no tk_reloc_table block");
  const uint64_t room = *end - *start;
  const uint64_t need = tk_reloc_table_bytes(lists.r32.size(), lists.inv32.size(), lists.r64.size());
  if (need > room)
    return fail(path + ": the relocation table needs " + hex(need) + " bytes, the block holds " + hex(room) +
                " (raise TK_RELOC_TABLE_BYTES)");
  uint64_t at = 0;
  if (!section_bytes(k, *start, room, at)) return fail(path + ": tk_reloc_table lies in no loaded section");

  Bytes table(room, 0);
  put32(&table[0], TK_RELOC_TABLE_MAGIC);
  put32(&table[4], uint32_t(lists.r32.size()));
  put32(&table[8], uint32_t(lists.inv32.size()));
  put32(&table[12], uint32_t(lists.r64.size()));
  uint64_t pos = sizeof(tk_reloc_table_header);
  const struct {
    const std::vector<uint32_t>* list;
    uint64_t width;
  } kinds[] = {{&lists.r32, 4}, {&lists.inv32, 4}, {&lists.r64, 8}};
  for (const auto& kind : kinds) {
    for (uint32_t e : *kind.list) {
      put32(&table[pos], e);
      pos += 4;
    }
    for (uint32_t e : *kind.list) {
      uint64_t f = 0;
      if (!field_bytes(k, e, kind.width, f)) return fail(path + ": list entry " + hex(e) + " names no loaded field");
      if (f + kind.width > at && f < at + room) return fail(path + ": list entry " + hex(e) + " lies in the table");
      if (kind.width == 8)
        put64(&table[pos], get64(&file[f]));
      else
        put32(&table[pos], get32(&file[f]));
      pos += kind.width;
    }
  }
  Bytes out = file;
  std::copy(table.begin(), table.end(), out.begin() + at);
  if (out == file) return 0;
  if (!write_files_atomically({{path, &out}}, err)) return fail(err);
  return 0;
}
