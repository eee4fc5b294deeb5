#include "payload.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <zlib.h>

namespace mkimage {

std::string check_kernel_layout(const ElfFile& k) {
  const std::string& n = k.name();
  if (k.machine() != kElfMachineX86_64) return n + ": machine " + hex(k.machine()) + " is not x86-64";
  if (k.type() != kElfTypeExec) return n + ": ELF type " + std::to_string(k.type()) + " is not EXEC";
  std::vector<size_t> loads;
  for (size_t i = 0; i < k.segments().size(); ++i)
    if (k.segments()[i].type == kPtLoad) loads.push_back(i);
  if (loads.empty()) return n + ": no loadable (PT_LOAD) segment";
  const auto& seg = k.segments();
  if (seg[loads[0]].paddr != kKernelLoadAddress)
    return n + ": first loadable segment (segment " + std::to_string(loads[0]) + ") lies at physical " +
           hex(seg[loads[0]].paddr) + ", not at " + hex(kKernelLoadAddress);
  // The decompressor enters the kernel at its first byte.
  if (k.entry() != seg[loads[0]].paddr && k.entry() != seg[loads[0]].vaddr)
    return n + ": entry point " + hex(k.entry()) + " is neither the physical start " + hex(seg[loads[0]].paddr) +
           " nor the virtual start " + hex(seg[loads[0]].vaddr) + " of the first loadable segment (segment " +
           std::to_string(loads[0]) + "), where the kernel is entered";
  for (size_t a = 0; a < loads.size(); ++a) {
    const size_t i = loads[a];
    const ElfSegment& s = seg[i];
    if (s.memsz < s.filesz)
      return n + ": segment " + std::to_string(i) + " memory size " + hex(s.memsz) + " is smaller than its file size " +
             hex(s.filesz);
    if (a > 0) {
      const size_t pi = loads[a - 1];
      const ElfSegment& p = seg[pi];
      if (s.paddr < p.paddr + p.memsz || s.paddr <= p.paddr)
        return n + ": segment " + std::to_string(i) + " at physical " + hex(s.paddr) +
               " does not follow segment " + std::to_string(pi) + " (" + hex(p.paddr) + "-" +
               hex(p.paddr + p.memsz) + "): loadable segments must ascend";
    }
    // s.paddr is now at least kKernelLoadAddress; the extent bound keeps
    // every sum of addresses and sizes far from overflow.
    if (s.memsz > kMaxKernelExtent || s.paddr - kKernelLoadAddress > kMaxKernelExtent - s.memsz)
      return n + ": segment " + std::to_string(i) + " at physical " + hex(s.paddr) + " with memory size " +
             hex(s.memsz) + " ends past the " + hex(kMaxKernelExtent) + " bytes from " + hex(kKernelLoadAddress) +
             " that the layout holds";
    const uint64_t dest = s.paddr - kKernelLoadAddress;
    if (dest > s.offset)
      return n + ": segment " + std::to_string(i) + " destination " + hex(dest) +
             " lies above its source " + hex(s.offset);
    if (s.filesz == 0) continue;
    for (size_t b = a + 1; b < loads.size(); ++b) {
      const ElfSegment& later = seg[loads[b]];
      if (later.filesz != 0 && dest + s.filesz > later.offset)
        return n + ": segment " + std::to_string(i) + " destination " + hex(dest) + "-" +
               hex(dest + s.filesz) + " reaches the source of segment " + std::to_string(loads[b]) +
               " at " + hex(later.offset);
    }
  }
  return "";
}

namespace {

enum RelocType : uint32_t {
  kNone = 0, k64 = 1, kPc32 = 2, kPlt32 = 4, k32 = 10, k32S = 11, k16 = 12, kPc16 = 13,
  k8 = 14, kPc8 = 15, kPc64 = 24,
};

constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnLoReserve = 0xff00;
constexpr uint64_t kKernelVirtBase = kKernelTop2GiB + kKernelLoadAddress;  // 0xffffffff81000000
// Fields from kKernelVirtBase on, up to the end of the address space.
constexpr uint64_t kListableSpan = 0 - kKernelVirtBase;

std::string where(const ElfReloc& r) {
  return x86_64_reloc_name(r.type) + " at " + hex(r.location) + " (section " + shown(r.target->name) + ")";
}

// A loaded section linked in the kernel's top-2-GiB map moves with the
// kernel. One linked elsewhere (per-processor data linked at virtual 0 and
// addressed by offset) is placed and moved like the rest, but its addresses
// are offsets that stay what they are.
bool section_moves(const ElfSection& s) { return (s.flags & kShfAlloc) && s.addr >= kKernelTop2GiB; }

// Whether the value of `sym` changes when the kernel moves: absolute and
// undefined (weak, 0) symbols and those of sections that do not move keep it.
bool symbol_moves(const ElfFile& k, const ElfSymbol* sym) {
  if (!sym || sym->shndx == kShnUndef || sym->shndx >= kShnLoReserve) return false;
  return section_moves(k.sections()[sym->shndx]);
}

// The address a list entry names for the `width`-byte field of r: its place
// in the kernel's top-2-GiB map as loaded, found through the segment that
// holds the field's file bytes (so a field in a segment linked at 0 is named
// by where that segment lies). "" and `at`, or why the field cannot be listed.
std::string listed_address(const ElfFile& k, const ElfReloc& r, uint64_t width, uint64_t& at) {
  const ElfSection& s = *r.target;
  if (section_moves(s) && r.location < kKernelTop2GiB) return "lies outside the top 2 GiB";
  const uint64_t in_section = r.location - s.addr;
  if (s.type == kShtNobits || r.location < s.addr || in_section > s.size || width > s.size - in_section)
    return "lies outside the kernel's loaded bytes";
  const uint64_t file = s.offset + in_section;
  for (const ElfSegment& g : k.segments()) {
    if (g.type != kPtLoad || g.paddr < kKernelLoadAddress || file < g.offset) continue;
    const uint64_t in_segment = file - g.offset;
    if (in_segment > g.filesz || width > g.filesz - in_segment) continue;
    // The segment must hold the field at its link address too: a section
    // that runs past its own segment's file bytes reaches into the next
    // segment's, which are placed elsewhere.
    if (r.location - g.vaddr != in_segment) continue;
    const uint64_t offset = (g.paddr - kKernelLoadAddress) + in_segment;
    if (offset < g.paddr - kKernelLoadAddress || offset > kListableSpan || width > kListableSpan - offset)
      return "lies outside the top 2 GiB";
    at = kKernelVirtBase + offset;
    return "";
  }
  return "lies outside the kernel's loaded bytes";
}

// Relocation sections the reader does not hand over must be harmless: each
// names an existing section, and one for a section that is not loaded (debug
// information) names places inside that section only, as a linker writes
// them. A record of it naming anything else belongs to a loaded section and
// would be left unapplied.
std::string check_relocation_sections(const ElfFile& k) {
  const auto& secs = k.sections();
  const Bytes& file = k.bytes();
  for (const ElfSection& rs : secs) {
    if ((rs.type != kShtRela && rs.type != kShtRel) || rs.size == 0) continue;
    if (rs.info == 0 || rs.info >= secs.size())
      return k.name() + ": relocation section " + shown(rs.name) + " applies to section " + std::to_string(rs.info) +
             ", which the file lacks";
    const ElfSection& t = secs[rs.info];
    if (t.flags & kShfAlloc) continue;
    if (rs.entsize < 8 || rs.offset > file.size() || rs.size > file.size() - rs.offset)
      return k.name() + ": relocation section " + shown(rs.name) + " has entry size " + std::to_string(rs.entsize) +
             " or lies outside the file";
    for (uint64_t i = 0; i < rs.size / rs.entsize; ++i) {
      const uint64_t place = get64(file.data() + rs.offset + i * rs.entsize);
      if (place < t.addr || place - t.addr >= t.size)
        return k.name() + ": relocation section " + shown(rs.name) + " applies to " + shown(t.name) +
               ", which is not loaded, but its record " + std::to_string(i) + " names " + hex(place) +
               ", outside that section";
    }
  }
  for (const ElfSymbol& sym : k.symbols()) {
    if (sym.shndx != kShnUndef && sym.shndx < kShnLoReserve && sym.shndx >= secs.size())
      return k.name() + ": symbol " + shown(sym.name) + " lies in section " + std::to_string(sym.shndx) +
             ", which the file lacks";
    // Of the reserved indexes only SHN_ABS names a value that stays where
    // it is; the others (common blocks, processor- and system-specific
    // ones, an extended index without its table) name no place the lists
    // could follow.
    if (sym.shndx >= kShnLoReserve && sym.shndx != kShnAbs)
      return k.name() + ": symbol " + shown(sym.name) + " has the reserved section index " + hex(sym.shndx) +
             (sym.shndx == kShnCommon   ? " (SHN_COMMON)"
              : sym.shndx == kShnXindex ? " (SHN_XINDEX) but the file has no .symtab_shndx section"
                                        : "") +
             ", which names no section of the kernel";
  }
  return "";
}

}  // namespace

std::string extract_relocations(const ElfFile& k, RelocLists& lists) {
  lists = RelocLists{};
  if (std::string e = check_relocation_sections(k); !e.empty()) return e;
  std::vector<ElfReloc> relocs;
  std::string err;
  if (!k.relocations(relocs, err)) return err;
  // Every field the lists move, to find one moved twice or two that share bytes.
  struct Moved {
    uint64_t at, width;
    const ElfReloc* record;
  };
  std::vector<Moved> moved;
  for (const ElfReloc& r : relocs) {
    // A field changes by the delta when what it holds moves with the kernel:
    // an absolute reference when its target moves, a PC-relative one when
    // exactly one of target and place moves (a reference from moving code to
    // an absolute symbol or to per-processor data shrinks by the delta).
    const bool target_moves = symbol_moves(k, r.symbol);
    const bool place_moves = section_moves(*r.target);
    const bool relative_changes = target_moves != place_moves;
    const bool absolute_target = !r.symbol || r.symbol->shndx == kShnUndef || r.symbol->shndx == kShnAbs;
    std::vector<uint32_t>* list = nullptr;
    uint64_t width = 4;
    switch (r.type) {
      case kNone:
        break;
      case k64:
        if (target_moves) list = &lists.r64;
        width = 8;
        break;
      case k32:
      case k32S:
        if (target_moves) list = &lists.r32;
        break;
      case kPc32:
      case kPlt32:
        if (relative_changes) list = target_moves ? &lists.r32 : &lists.inv32;
        break;
      case kPc64:
      case kPc16:
      case kPc8:
        if (relative_changes)
          return k.name() + ": relocation " + where(r) +
                 (target_moves       ? " from a place that does not move with the kernel"
                  : absolute_target ? " against an absolute symbol"
                                    : " against a symbol that does not move with the kernel") +
                 " cannot be expressed";
        break;
      case k16:
      case k8:
        if (target_moves) return k.name() + ": relocation " + where(r) + " cannot be expressed";
        break;
      default:
        return k.name() + ": relocation " + where(r) + " cannot be expressed";
    }
    if (!list) continue;
    uint64_t at = 0;
    if (std::string e = listed_address(k, r, width, at); !e.empty())
      return k.name() + ": relocation " + where(r) + " " + e;
    list->push_back(uint32_t(at));
    moved.push_back({at, width, &r});
  }
  // The boot moves each listed field by the delta once per entry: a field
  // named twice, or fields that share bytes, end up wrong. In the order of
  // their places, each field must end at or before the next one starts.
  std::stable_sort(moved.begin(), moved.end(), [](const Moved& a, const Moved& b) { return a.at < b.at; });
  for (size_t i = 1; i < moved.size(); ++i) {
    const Moved &a = moved[i - 1], &b = moved[i];
    if (b.at - a.at < a.width)
      return k.name() + ": relocations " + where(*a.record) + " and " + where(*b.record) +
             (b.at == a.at && b.width == a.width ? " move the same field" : " move overlapping fields") + " (" +
             std::to_string(a.width) + " bytes at " + hex(a.at) + ", " + std::to_string(b.width) + " bytes at " +
             hex(b.at) + ")";
  }
  for (auto* l : {&lists.r32, &lists.inv32, &lists.r64}) std::sort(l->begin(), l->end());
  return "";
}

namespace {

// The three lists with the width of the fields they name, for walks over all.
struct ListKind {
  const std::vector<uint32_t>* list;
  uint64_t width;
  const char* name;
};
std::array<ListKind, 3> list_kinds(const RelocLists& lists) {
  return {{{&lists.r32, 4, "32-bit"}, {&lists.inv32, 4, "inverse 32-bit"}, {&lists.r64, 8, "64-bit"}}};
}

}  // namespace

std::string lists_disjoint(const RelocLists& lists) {
  struct Field {
    uint64_t at, width;
    const char* list;
    uint32_t entry;
  };
  std::vector<Field> fields;
  const auto kinds = list_kinds(lists);
  for (const auto& kind : kinds)
    for (uint32_t e : *kind.list) fields.push_back({uint64_t(int64_t(int32_t(e))), kind.width, kind.name, e});
  // In the order of their places, each field must end at or before the
  // next one starts.
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.at < b.at; });
  for (size_t i = 1; i < fields.size(); ++i) {
    const Field &a = fields[i - 1], &b = fields[i];
    if (b.at - a.at < a.width)
      return std::string(a.list) + " list entry " + hex(a.entry) + " and " + b.list + " list entry " + hex(b.entry) +
             (b.at == a.at && b.width == a.width ? " name the same field" : " name overlapping fields");
  }
  return "";
}

std::string lists_inside_kernel(const ElfFile& k, const RelocLists& lists) {
  const auto kinds = list_kinds(lists);
  for (const auto& kind : kinds)
    for (uint32_t e : *kind.list) {
      const uint64_t address = uint64_t(int64_t(int32_t(e)));
      bool inside = false;
      if (address >= kKernelVirtBase) {
        const uint64_t offset = address - kKernelVirtBase;
        for (const ElfSegment& g : k.segments()) {
          if (g.type != kPtLoad || g.paddr < kKernelLoadAddress) continue;
          const uint64_t dest = g.paddr - kKernelLoadAddress;
          if (offset >= dest && offset - dest <= g.filesz && kind.width <= g.filesz - (offset - dest)) {
            inside = true;
            break;
          }
        }
      }
      if (!inside)
        return std::string(kind.name) + " list entry " + hex(e) + " names a field outside the placed kernel";
    }
  return "";
}

Bytes encode_lists(const RelocLists& lists) {
  Bytes out;
  auto word = [&](uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    out.insert(out.end(), b, b + 4);
  };
  word(0);
  for (uint32_t e : lists.r64) word(e);
  word(0);
  for (uint32_t e : lists.inv32) word(e);
  word(0);
  for (uint32_t e : lists.r32) word(e);
  return out;
}

std::string decode_lists(const Bytes& data, RelocLists& lists, uint64_t& elf_length) {
  lists = RelocLists{};
  size_t pos = data.size();
  for (auto* l : {&lists.r32, &lists.inv32, &lists.r64}) {
    for (;;) {
      if (pos < 4) return "relocation lists run past the start of the payload (a terminator is missing)";
      pos -= 4;
      uint32_t w = get32(data.data() + pos);
      if (w == 0) break;
      l->push_back(w);
    }
    std::reverse(l->begin(), l->end());
  }
  elf_length = pos;
  return "";
}

Bytes boot_elf_bytes(const ElfFile& k, const Bytes& file) {
  uint64_t end = kElf64HeaderSize;
  if (!k.segments().empty()) end = std::max(end, k.phoff() + k.segments().size() * kElf64PhdrSize);
  for (const auto& s : k.segments()) end = std::max(end, s.offset + s.filesz);
  Bytes out(end, 0);
  auto keep = [&](uint64_t off, uint64_t len) { std::memcpy(out.data() + off, file.data() + off, len); };
  keep(0, kElf64HeaderSize);
  // No section-header table: e_shoff, e_shnum and e_shstrndx become 0,
  // unless a segment holds the header: the kernel's loaded bytes are kept
  // as they are.
  put64(out.data() + 0x28, 0);
  put16(out.data() + 0x3c, 0);
  put16(out.data() + 0x3e, 0);
  if (!k.segments().empty()) keep(k.phoff(), k.segments().size() * kElf64PhdrSize);
  for (const auto& s : k.segments()) keep(s.offset, s.filesz);
  return out;
}

uint64_t kernel_run_size(const ElfFile& k) {
  uint64_t end = kKernelLoadAddress;
  for (const auto& s : k.segments())
    if (s.type == kPtLoad) end = std::max(end, s.paddr + s.memsz);
  return align_up(end - kKernelLoadAddress, kPageSize);
}

// In-place margin. The decompressor inflates the payload, which lies
// `copy offset + 0x3b4` bytes above the output's start, into the output in
// one pass. It overtakes unread input only if, at some point, the input still
// to be read exceeds the output still to be written by more than the distance
// by which the input's end lies beyond the output's end. Our zlib (level 9,
// memLevel 8) ends a block at most every 16,383 symbols (so every block but
// the last yields at least 16,383 bytes) and emits a block Huffman-coded only
// when that is no longer than storing it, and stored blocks cost 5 bytes per
// 65,535: each finished block is at most 5 bytes longer than its output, less
// than 1/2048 of the output overall. Inside the current block the input can
// run ahead of the output by at most 3 bytes per symbol (a 48-bit match code
// yields at least 3 bytes) plus the ~300-byte code table: under 49 KiB. The
// inflater writes at most 258 bytes before its next read and the trailer is 8
// bytes. So output/2048 + 64 KiB is enough; build_payload also proves it on
// the actual stream by inflating it in place.
uint64_t copy_margin(uint64_t output_len) { return output_len / 2048 + 0x10000; }

uint64_t copy_offset_for(uint64_t payload_length, uint64_t output_len, uint64_t run_size) {
  const uint64_t input_end = kPayloadImageOffset + payload_length;  // from the copy base
  uint64_t need = 0;
  // The compressed input must end `margin` beyond the output's end...
  const uint64_t out_end = output_len + copy_margin(output_len);
  if (out_end > input_end) need = out_end - input_end;
  // ... and the image's region (up to copy offset + image memory end, which
  // lies beyond the payload) must hold the kernel's whole memory extent.
  if (run_size > input_end) need = std::max(need, run_size - input_end);
  return align_up(need, kPageSize);
}

bool gzip_member(const Bytes& data, uint32_t mtime, Bytes& out, std::string& err) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err = "zlib: deflateInit2 failed";
    return false;
  }
  const uint8_t header[10] = {0x1f, 0x8b, 8, 0, uint8_t(mtime), uint8_t(mtime >> 8),
                              uint8_t(mtime >> 16), uint8_t(mtime >> 24), 2, 3};
  out.assign(header, header + 10);
  out.resize(10 + deflateBound(&s, data.size()) + 8);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = uInt(data.size());
  s.next_out = out.data() + 10;
  s.avail_out = uInt(out.size() - 10);
  int rc = deflate(&s, Z_FINISH);
  const size_t produced = s.total_out;
  deflateEnd(&s);
  if (rc != Z_STREAM_END) {
    err = "zlib: deflate failed (" + std::to_string(rc) + ")";
    return false;
  }
  out.resize(10 + produced);
  uint8_t trailer[8];
  put32(trailer, uint32_t(crc32(0, data.data(), uInt(data.size()))));
  put32(trailer + 4, uint32_t(data.size()));
  out.insert(out.end(), trailer, trailer + 8);
  return true;
}

bool gunzip_member(const Bytes& gz, Bytes& out, std::string& err) {
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) {
    err = "not a gzip member";
    return false;
  }
  size_t pos = 10;
  if (gz[3] & 0x08) {
    while (pos < gz.size() && gz[pos]) ++pos;
    ++pos;
  }
  if (pos >= gz.size()) {
    err = "gzip header cut short";
    return false;
  }
  // ISIZE only sizes the first buffer; a file under check may lie about it.
  constexpr size_t kFirstBufferMax = size_t(64) << 20, kInflatedMax = size_t(1) << 31;
  const uint32_t isize = get32(gz.data() + gz.size() - 4);
  out.assign(std::clamp<size_t>(isize, 1, kFirstBufferMax), 0);
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) {
    err = "zlib: inflateInit2 failed";
    return false;
  }
  s.next_in = const_cast<Bytef*>(gz.data() + pos);
  s.avail_in = uInt(gz.size() - pos);
  int rc;
  for (;;) {
    s.next_out = out.data() + s.total_out;
    s.avail_out = uInt(out.size() - s.total_out);
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (s.avail_out == 0) {
      if (out.size() >= kInflatedMax) break;
      out.resize(out.size() * 2);
    } else if (rc == Z_BUF_ERROR || s.avail_in == 0) {
      break;
    }
  }
  const size_t produced = s.total_out;
  const size_t consumed = pos + s.total_in;
  inflateEnd(&s);
  if (rc != Z_STREAM_END) {
    err = "deflate data is corrupt or cut short";
    return false;
  }
  out.resize(produced);
  if (consumed + 8 > gz.size()) {
    err = "gzip trailer missing";
    return false;
  }
  const uint32_t want_crc = get32(gz.data() + consumed);
  const uint32_t got_crc = uint32_t(crc32(0, out.data(), uInt(out.size())));
  if (want_crc != got_crc) {
    err = "gzip trailer CRC-32 " + hex(want_crc) + " does not match the data's " + hex(got_crc);
    return false;
  }
  if (get32(gz.data() + consumed + 4) != uint32_t(out.size())) {
    err = "gzip ISIZE " + hex(get32(gz.data() + consumed + 4)) + " differs from the inflated length " +
          hex(out.size());
    return false;
  }
  return true;
}

bool inflates_in_place(const Bytes& gz, uint64_t input_offset, const Bytes& expected) {
  if (gz.size() < 18) return false;
  Bytes buf(std::max<uint64_t>(input_offset + gz.size(), expected.size()), 0);
  std::memcpy(buf.data() + input_offset, gz.data(), gz.size());
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  s.next_in = buf.data() + input_offset + 10;
  s.avail_in = uInt(gz.size() - 10);
  s.next_out = buf.data();
  s.avail_out = uInt(expected.size());
  int rc;
  do {
    rc = inflate(&s, Z_NO_FLUSH);
  } while (rc == Z_OK && s.avail_in > 0 && s.avail_out > 0);
  const bool ok = rc == Z_STREAM_END && s.total_out == expected.size() &&
                  std::memcmp(buf.data(), expected.data(), expected.size()) == 0;
  inflateEnd(&s);
  return ok;
}

std::string build_payload(const Bytes& kernel_bytes, const std::string& name, uint32_t mtime,
                          Payload& out) {
  ElfFile k;
  std::string err;
  if (!k.parse(kernel_bytes, name, true, err)) return err;
  if (std::string e = check_kernel_layout(k); !e.empty()) return e;
  if (std::string e = extract_relocations(k, out.lists); !e.empty()) return e;
  Bytes data = boot_elf_bytes(k, kernel_bytes);
  const uint64_t list_bytes = 4 * (3 + out.lists.r32.size() + out.lists.inv32.size() + out.lists.r64.size());
  if (data.size() + list_bytes > kMaxOutputLen)
    return name + ": the kernel's loaded part (" + hex(data.size()) + " bytes) with its relocation lists (" +
           hex(list_bytes) + " bytes) is longer than the " + hex(kMaxOutputLen) + " bytes that fit the layout";
  Bytes lists = encode_lists(out.lists);
  data.insert(data.end(), lists.begin(), lists.end());
  if (!gzip_member(data, mtime, out.gz, err)) return name + ": " + err;
  out.output_len = data.size();
  out.run_size = kernel_run_size(k);
  out.copy_offset = copy_offset_for(out.gz.size(), out.output_len, out.run_size);
  if (out.copy_offset > kMaxCopyOffset)
    return name + ": copy offset " + hex(out.copy_offset) + " exceeds " + hex(kMaxCopyOffset) +
           ", the largest the entry code can add";
  if (!inflates_in_place(out.gz, out.copy_offset + kPayloadImageOffset, data))
    return name + ": the compressed kernel does not survive in-place decompression at copy offset " +
           hex(out.copy_offset);
  return "";
}

std::string sizes_include(const Payload& p) {
  std::string s = "/* Made by ovrin-mkimage payload: sizes of the compressed kernel. */\n";
  s += ".set PAYLOAD_LENGTH, " + hex(p.gz.size()) + "\n";
  s += ".set OUTPUT_LEN, " + hex(p.output_len) + "\n";
  s += ".set RUN_SIZE, " + hex(p.run_size) + "\n";
  s += ".set COPY_OFFSET, " + hex(p.copy_offset) + "\n";
  return s;
}

bool build_time(uint64_t& seconds, std::string& err) {
  const char* e = std::getenv("SOURCE_DATE_EPOCH");
  if (!e || !*e) {
    seconds = uint64_t(std::time(nullptr));
    return true;
  }
  uint64_t v = 0;
  for (const char* p = e; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 0xffffffffu) {
      err = std::string("SOURCE_DATE_EPOCH \"") + e + "\" is not a number of seconds up to 2^32 - 1";
      return false;
    }
    v = v * 10 + uint64_t(*p - '0');
  }
  if (v > 0xffffffffu) {
    err = std::string("SOURCE_DATE_EPOCH \"") + e + "\" is not a number of seconds up to 2^32 - 1";
    return false;
  }
  seconds = v;
  return true;
}

}  // namespace mkimage
