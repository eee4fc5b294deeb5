// The payload step: relocation lists, placement rule, gzip framing, sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "fixtures.h"
#include "payload.h"

namespace mkimage::test {
namespace {

RelocLists lists_of(const KernelSpec& spec, std::string& err) {
  Bytes b = make_kernel(spec);
  ElfFile k;
  RelocLists l;
  if (!k.parse(b, "kernel.elf", true, err)) return l;
  err = extract_relocations(k, l);
  return l;
}

TEST(RelocationLists, EachKindGoesToItsListOrNowhere) {
  std::string err;
  RelocLists l = lists_of(kernel_with_all_kinds(), err);
  ASSERT_EQ(err, "");
  // Ascending, low 32 bits of the link-time virtual address.
  EXPECT_EQ(l.r32, (std::vector<uint32_t>{uint32_t(kText + 0x10), uint32_t(kData + 0x10)}));
  EXPECT_EQ(l.inv32, (std::vector<uint32_t>{uint32_t(kText + 0x20), uint32_t(kText + 0x34)}));
  EXPECT_EQ(l.r64, (std::vector<uint32_t>{uint32_t(kData + 0x08)}));
}

// A symbol whose section index lies in .symtab_shndx is of the section that
// table names: the same lists as with the index in the symbol itself.
TEST(RelocationLists, ExtendedSectionIndexIsResolvedThroughItsTable) {
  KernelSpec k = kernel_with_all_kinds();
  k.data_sym_shndx = 0xffff;  // SHN_XINDEX
  k.data_sym_xindex = kSecData;
  std::string err;
  const RelocLists got = lists_of(k, err);
  ASSERT_EQ(err, "");
  const RelocLists want = lists_of(kernel_with_all_kinds(), err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(got.r32, want.r32) << "the R_X86_64_32S against data_sym moves with .data";
  EXPECT_EQ(got.inv32, want.inv32);
  EXPECT_EQ(got.r64, want.r64);
}

// A kernel laid out like a real one: text and data in the top 2 GiB, then a
// segment of per-processor data linked at virtual 0 (its symbols are offsets,
// its bytes are loaded at physical 0x1002000 like the others), then a last
// segment with a zero-initialised tail.
constexpr uint64_t kPercpuPhys = 0x1002000, kTail = kVBase + 0x3000;
enum : uint32_t { kPcEntry = 1, kPcVar = 2, kPcData = 3 };

Bytes kernel_with_percpu_segment() {
  ElfWriter w(true, 62, 2);
  w.entry(kText);
  w.segment({1, 0x1000, kText, 0x1000000, 0x100, 0x100});
  w.segment({1, 0x2000, kData, 0x1001000, 0x40, 0x40});
  w.segment({1, 0x3000, 0, kPercpuPhys, 0x40, 0x40});
  w.segment({1, 0x4000, kTail, 0x1003000, 0x20, 0x1000});
  const uint32_t t = w.section({".text", 1, 6, kText, 0x1000, Bytes(0x100, 0x90)});
  const uint32_t d = w.section({".data", 1, 3, kData, 0x2000, Bytes(0x40, 0xa5)});
  const uint32_t pc = w.section({".data..percpu", 1, 3, 0, 0x3000, Bytes(0x40, 0x5a)});
  const uint32_t tail = w.section({".init.data", 1, 3, kTail, 0x4000, Bytes(0x20, 0x3c)});
  w.section({".bss", 8, 3, kTail + 0x20, 0x4020, {}, 0xfe0});
  w.symbol({"kernel_entry_64", kText, uint16_t(t)});
  w.symbol({"percpu_var", 0x10, uint16_t(pc)});
  w.symbol({"data_sym", kData, uint16_t(d)});
  w.rela(t, {
      {kText + 0x10, 11, kPcVar},   // 32S: a per-processor offset, which does not move -> nothing
      {kText + 0x20, 2, kPcVar},    // PC32 from moving code to a fixed offset -> inverse list
      {kText + 0x30, 11, kPcData},  // 32S to a moving symbol -> 32-bit list
      {kText + 0x40, 2, kPcData},   // PC32 between moving places -> nothing
  });
  w.rela(pc, {
      {0x08, 1, kPcEntry},  // a pointer stored in the per-processor data -> 64-bit list, by its load address
      {0x18, 1, kPcVar},    // an offset stored there -> nothing
      {0x20, 2, kPcData},   // PC32 from a fixed place to a moving symbol -> grows: 32-bit list
      {0x28, 2, kPcVar},    // PC32 between fixed places -> nothing
  });
  w.rela(tail, {
      {kTail + 0x00, 1, kPcVar},   // a 64-bit offset -> nothing
      {kTail + 0x08, 1, kPcData},  // -> 64-bit list
  });
  return w.build();
}

TEST(RelocationLists, SegmentLinkedAtZeroIsPlacedButDoesNotMove) {
  const Bytes b = kernel_with_percpu_segment();
  ElfFile k;
  RelocLists l;
  std::string err;
  ASSERT_TRUE(k.parse(b, "kernel.elf", true, err)) << err;
  ASSERT_EQ(check_kernel_layout(k), "");
  ASSERT_EQ(extract_relocations(k, l), "");
  const uint32_t percpu_at = uint32_t(kVBase + (kPercpuPhys - 0x1000000));  // its place in the kernel's map
  EXPECT_EQ(l.r32, (std::vector<uint32_t>{uint32_t(kText + 0x30), percpu_at + 0x20}));
  EXPECT_EQ(l.inv32, (std::vector<uint32_t>{uint32_t(kText + 0x20)}));
  EXPECT_EQ(l.r64, (std::vector<uint32_t>{percpu_at + 0x08, uint32_t(kTail + 0x08)}));
  EXPECT_EQ(lists_inside_kernel(k, l), "");
}

TEST(RelocationLists, EntriesMustNameFieldsOfThePlacedKernel) {
  ElfFile k;
  std::string err;
  const Bytes b = kernel_with_percpu_segment();
  ASSERT_TRUE(k.parse(b, "kernel.elf", true, err)) << err;
  const uint32_t text = uint32_t(kText), data = uint32_t(kData), percpu = uint32_t(kVBase + 0x2000),
                 tail = uint32_t(kTail);
  const struct {
    const char* what;
    RelocLists lists;
    const char* fault;  // "" when inside
  } cases[] = {
      {"first and last bytes", {{text, percpu + 0x3c}, {text + 0xfc}, {data + 0x38, tail + 0x18}}, ""},
      {"64-bit field running past the text", {{}, {}, {text + 0xfc}}, "64-bit list entry 0x810000fc"},
      {"in the zero-initialised tail", {{tail + 0x20}, {}, {}}, "32-bit list entry 0x81003020"},
      {"between segments", {{}, {data + 0x40}, {}}, "inverse 32-bit list entry 0x81001040"},
      {"below the kernel", {{0x80fffffc}, {}, {}}, "32-bit list entry 0x80fffffc"},
      {"the per-processor segment's link address", {{}, {}, {0x8}}, "64-bit list entry 0x8 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string e = lists_inside_kernel(k, c.lists);
    if (*c.fault == 0) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_NE(e.find(c.fault), std::string::npos) << e;
      EXPECT_NE(e.find("outside the placed kernel"), std::string::npos) << e;
    }
  }
}

TEST(RelocationLists, EncodedLowToHighAndReadBackFromTheEnd) {
  RelocLists l;
  l.r64 = {0x81000010, 0x81000020};
  l.inv32 = {0x81000030};
  l.r32 = {0x81000040, 0x81000050, 0x81000060};
  const Bytes enc = encode_lists(l);
  const uint32_t want[] = {0, 0x81000010, 0x81000020, 0, 0x81000030, 0, 0x81000040, 0x81000050, 0x81000060};
  ASSERT_EQ(enc.size(), sizeof want);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(get32(&enc[4 * i]), want[i]) << "word " << i;

  Bytes payload = {0x7f, 'E', 'L', 'F', 1, 2, 3};
  payload.resize(7 + enc.size());
  std::copy(enc.begin(), enc.end(), payload.begin() + 7);
  RelocLists back;
  uint64_t elf_len = 0;
  ASSERT_EQ(decode_lists(payload, back, elf_len), "");
  EXPECT_EQ(elf_len, 7u);
  EXPECT_EQ(back.r32, l.r32);
  EXPECT_EQ(back.inv32, l.inv32);
  EXPECT_EQ(back.r64, l.r64);
}

TEST(RelocationLists, EmptyListsAreThreeTerminators) {
  const Bytes enc = encode_lists({});
  EXPECT_EQ(enc, Bytes(12, 0));
  RelocLists back;
  uint64_t elf_len = 0;
  EXPECT_NE(decode_lists(Bytes(8, 0), back, elf_len), "") << "two words cannot hold three terminators";
}

// Kernels the payload step must refuse: the message names the fault and the
// value, the exit status is non-zero and neither output file appears.
struct BrokenKernel {
  const char* what;
  KernelSpec spec;
  const char* message;        // or, when null,
  std::string message_text = "";
};

// Whether a message holds only printable ASCII and line ends.
bool printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7f); });
}

std::vector<BrokenKernel> broken_kernels() {
  std::vector<BrokenKernel> t;
  auto base = [] { return kernel_with_all_kinds(); };
  {
    KernelSpec k = base();
    k.segments[1].offset = 0x800;  // destination 0x1000 above source 0x800
    t.push_back({"upward segment", k, "segment 1 destination 0x1000 lies above its source 0x800"});
  }
  {
    KernelSpec k = base();
    k.segments[0].paddr = 0x2000000;
    t.push_back({"first segment not at 16 MiB", k, "lies at physical 0x2000000, not at 0x1000000"});
  }
  {
    KernelSpec k = base();
    k.segments[1].paddr = 0xfff000;
    t.push_back({"descending segments", k, "segment 1 at physical 0xfff000 does not follow segment 0"});
  }
  {
    KernelSpec k = base();
    k.segments[1].paddr = 0x1000080;  // inside segment 0's memory
    t.push_back({"overlapping segments", k, "segment 1 at physical 0x1000080 does not follow segment 0"});
  }
  {
    KernelSpec k = base();
    k.segments[0].filesz = k.segments[0].memsz = 0x1100;
    k.segments[1].offset = 0x1080;
    k.segments[1].paddr = 0x1002000;
    k.segments[1].vaddr = kVBase + 0x2000;
    t.push_back({"destination over a later source", k,
                 "segment 0 destination 0x0-0x1100 reaches the source of segment 1 at 0x1080"});
  }
  {
    KernelSpec k = base();
    k.segments[0].memsz = 0x2000;  // 0x1000100-0x1002000 zero-initialised
    t.push_back({"segment starting in the previous one's zero-initialised part", k,
                 "segment 1 at physical 0x1001000 does not follow segment 0 (0x1000000-0x1002000)"});
  }
  // The decompressor enters the kernel at its first byte.
  for (const uint64_t entry : {uint64_t(0x1000010), kText + 0x10, uint64_t(0)}) {
    KernelSpec k = base();
    k.entry = entry;
    t.push_back({"entry point elsewhere", k, nullptr});
    t.back().message_text = "entry point " + hex(entry) +
                            " is neither the physical start 0x1000000 nor the virtual start 0xffffffff81000000 of "
                            "the first loadable segment (segment 0)";
  }
  // Fields the boot would move twice, or two fields that share bytes.
  {
    KernelSpec k = base();
    k.data_relocs.push_back({kData + 0x08, 1, kSymEntry});
    t.push_back({"one field named twice", k,
                 "relocations R_X86_64_64 at 0xffffffff81001008 (section .data) and R_X86_64_64 at "
                 "0xffffffff81001008 (section .data) move the same field (8 bytes at 0xffffffff81001008, 8 bytes at "
                 "0xffffffff81001008)"});
  }
  {
    KernelSpec k = base();
    k.text_relocs.push_back({kText + 0x20, 11, kSymData});  // the field an inverse entry already names
    t.push_back({"one field in two lists", k,
                 "relocations R_X86_64_PC32 at 0xffffffff81000020 (section .text) and R_X86_64_32S at "
                 "0xffffffff81000020 (section .text) move the same field"});
  }
  {
    KernelSpec k = base();
    k.data_relocs.push_back({kData + 0x30, 1, kSymEntry});
    k.data_relocs.push_back({kData + 0x2c, 1, kSymData});
    t.push_back({"64-bit fields 4 bytes apart", k,
                 "relocations R_X86_64_64 at 0xffffffff8100102c (section .data) and R_X86_64_64 at "
                 "0xffffffff81001030 (section .data) move overlapping fields (8 bytes at 0xffffffff8100102c, 8 bytes "
                 "at 0xffffffff81001030)"});
  }
  {
    KernelSpec k = base();
    k.data_relocs.push_back({kData + 0x0c, 10, kSymEntry});
    t.push_back({"32-bit field inside a 64-bit one", k,
                 "relocations R_X86_64_64 at 0xffffffff81001008 (section .data) and R_X86_64_32 at "
                 "0xffffffff8100100c (section .data) move overlapping fields"});
  }
  // Reserved section indexes: only SHN_ABS is a fixed value.
  for (const auto& [shndx, says] : std::vector<std::pair<uint16_t, std::string>>{
           {0xfff2, "0xfff2 (SHN_COMMON)"},
           {0xff00, "0xff00"},
           {0xffff, "0xffff (SHN_XINDEX) but the file has no .symtab_shndx section"}}) {
    KernelSpec k = base();
    k.data_sym_shndx = shndx;
    t.push_back({"reserved section index", k, nullptr});
    t.back().message_text = "symbol data_sym has the reserved section index " + says +
                            ", which names no section of the kernel";
  }
  {
    KernelSpec k = base();
    k.data_sym_shndx = 0xffff;
    k.data_sym_xindex = 99;
    t.push_back({"extended section index naming no section", k,
                 "symbol 4 (data_sym) names section 99 through .symtab_shndx, which the file lacks"});
  }
  // A section whose last bytes lie past its segment's file bytes, with a
  // field there: alone, and with the next segment's file bytes right after
  // (which the decompressor places elsewhere).
  for (const bool next_segment : {false, true}) {
    KernelSpec k = base();
    k.segments[1].filesz = 0x20;
    k.segments[1].memsz = 0x40;
    if (next_segment) k.segments.push_back({1, 0x2020, kVBase + 0x2000, 0x1002000, 0x20, 0x20});
    k.data_relocs.push_back({kData + 0x38, 1, kSymEntry});
    t.push_back({"field at the end of a section that runs past its segment's file bytes", k,
                 "R_X86_64_64 at 0xffffffff81001038 (section .data) lies outside the kernel's loaded bytes"});
  }
  // Names from the file are shown escaped.
  {
    KernelSpec k = base();
    k.text_name = ".te\x1b[2J\xffxt";
    k.text_relocs.push_back({kText + 0x50, 9, kSymEntry});
    t.push_back({"section name with control bytes", k,
                 "R_X86_64_GOTPCREL at 0xffffffff81000050 (section .te\\x1b[2J\\xffxt) cannot be expressed"});
  }
  {
    KernelSpec k = base();
    k.data_relocs.push_back({0x1001028, 1, kSymEntry});
    t.push_back({"relocation outside the top 2 GiB", k, "R_X86_64_64 at 0x1001028 (section .data) lies outside the top 2 GiB"});
  }
  {
    KernelSpec k = base();
    k.data_relocs.push_back({kData + 0x40, 1, kSymEntry});
    t.push_back({"relocation in the zero-initialised part", k,
                 "R_X86_64_64 at 0xffffffff81001040 (section .data) lies outside the kernel's loaded bytes"});
  }
  {
    KernelSpec k = base();
    k.data_relocs.push_back({kData + 0x3c, 1, kSymEntry});
    t.push_back({"64-bit field running past the data", k,
                 "R_X86_64_64 at 0xffffffff8100103c (section .data) lies outside the kernel's loaded bytes"});
  }
  {
    KernelSpec k = base();
    k.text_relocs.push_back({kText + 0x1000, 11, kSymData});
    t.push_back({"relocation past the text, inside the top 2 GiB", k,
                 "R_X86_64_32S at 0xffffffff81001000 (section .text) lies outside the kernel's loaded bytes"});
  }
  for (const uint32_t info : {99u, 0u}) {
    KernelSpec k = base();
    k.text_rela_info = info;
    t.push_back({"sh_info names no section", k,
                 info ? "relocation section .rela.text applies to section 99, which the file lacks"
                      : "relocation section .rela.text applies to section 0, which the file lacks"});
  }
  {
    KernelSpec k = base();
    k.text_rela_info = 4;  // .debug_info
    t.push_back({"sh_info names a section that is not loaded", k,
                 "relocation section .rela.text applies to .debug_info, which is not loaded, but its record 0 "
                 "names 0xffffffff81000010, outside that section"});
  }
  {
    KernelSpec k = base();
    k.text_relocs.push_back({kText + 0x50, 9, kSymEntry});
    t.push_back({"GOT-relative kind", k, "R_X86_64_GOTPCREL at 0xffffffff81000050 (section .text) cannot be expressed"});
  }
  {
    KernelSpec k = base();
    k.text_relocs.push_back({kText + 0x50, 12, kSymEntry});
    t.push_back({"16-bit absolute kind", k, "R_X86_64_16 at 0xffffffff81000050 (section .text) cannot be expressed"});
  }
  {
    KernelSpec k = base();
    k.data_relocs.push_back({kData + 0x28, 24, kSymAbs});
    t.push_back({"64-bit PC-relative to an absolute value", k,
                 "R_X86_64_PC64 at 0xffffffff81001028 (section .data) against an absolute symbol cannot be expressed"});
  }
  {
    KernelSpec k = base();
    k.is64 = false;
    k.machine = 3;
    t.push_back({"ELF32", k, "not an ELF64 file"});
  }
  {
    KernelSpec k = base();
    k.machine = 3;
    t.push_back({"other machine", k, "machine 0x3 is not x86-64"});
  }
  {
    KernelSpec k = base();
    k.type = 3;
    t.push_back({"shared object", k, "ELF type 3 is not EXEC"});
  }
  {
    KernelSpec k = base();
    k.segments.clear();
    t.push_back({"no loadable segment", k, "no loadable (PT_LOAD) segment"});
  }
  // Sizes the layout cannot hold, refused before anything of their size is
  // allocated or zeroed.
  {
    KernelSpec k = base();
    k.segments[1].memsz = 0x100000000000;
    t.push_back({"absurd memory size", k,
                 "segment 1 at physical 0x1001000 with memory size 0x100000000000 ends past the 0x7f000000 bytes "
                 "from 0x1000000 that the layout holds"});
  }
  {
    KernelSpec k = base();
    k.segments[1].memsz = 0x100000000;
    t.push_back({"4 GiB of memory", k, "with memory size 0x100000000 ends past the 0x7f000000 bytes"});
  }
  {
    KernelSpec k = base();
    k.segments[1].memsz = 0x7f000000 - 0x1000 + 1;  // one byte past the limit
    t.push_back({"one byte too much", k, "with memory size 0x7efff001 ends past the 0x7f000000 bytes"});
  }
  {
    KernelSpec k = base();
    k.segments[1].memsz = 0 - k.segments[1].paddr + 0x1000;  // paddr + memsz wraps to 0x1000
    t.push_back({"end address wraps", k, "with memory size 0xffffffffff000000 ends past"});
  }
  {
    KernelSpec k = base();
    k.segments[1].memsz = 0x20;  // below its 0x40 file bytes
    t.push_back({"memory smaller than the file bytes", k,
                 "segment 1 memory size 0x20 is smaller than its file size 0x40"});
  }
  {
    KernelSpec k = base();
    k.segments.push_back({4, 0x7fff0000, kText, 0x1000000, 0x100, 0x100});
    t.push_back({"note segment outside the file", k, "segment 2 file bytes 0x7fff0000+0x100 lie outside the file"});
  }
  return t;
}

TEST(PayloadCommand, RefusesBrokenKernelsAndWritesNothing) {
  for (const auto& c : broken_kernels()) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d.path("kernel.elf"), make_kernel(c.spec));
    const CliResult p = run_mkimage("payload " + d.path("kernel.elf") + " -o " + d.path("payload.gz") +
                                    " --sizes " + d.path("sizes.inc"));
    EXPECT_NE(p.status, 0);
    EXPECT_NE(p.err.find("ovrin-mkimage: " + d.path("kernel.elf") + ": "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(c.message ? std::string(c.message) : c.message_text), std::string::npos) << p.err;
    EXPECT_TRUE(printable(p.err)) << p.err;
    EXPECT_FALSE(file_exists(d.path("payload.gz")));
    EXPECT_FALSE(file_exists(d.path("sizes.inc")));
  }
}

// Damage to a good kernel file that the reader must refuse, by the file's
// name and the fault, rather than read past the file or a table.
struct Damage {
  const char* what;
  void (*apply)(Bytes& f, const ElfFile& good);
  const char* message;
};

uint64_t section_header(const Bytes& f, uint32_t index) { return get64(&f[0x28]) + 64 * uint64_t(index); }

uint32_t section_index(const ElfFile& k, const std::string& name) {
  for (uint32_t i = 0; i < k.sections().size(); ++i)
    if (k.sections()[i].name == name) return i;
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// Byte offset of symbol `i` in the fixture's symbol table.
uint64_t symbol_entry(const ElfFile& k, uint32_t i) { return k.sections()[section_index(k, ".symtab")].offset + 24 * i; }

const Damage kDamage[] = {
    {"section 0 with a huge offset, no section names",
     [](Bytes& f, const ElfFile&) {
       put16(&f[0x3e], 0);
       put64(&f[section_header(f, 0) + 0x18], 0x7fffffffffff0000);
     },
     "section 0 is not the null section (type 0, offset 0x7fffffffffff0000)"},
    {"section names in a NOBITS section",
     [](Bytes& f, const ElfFile& k) { put16(&f[0x3e], uint16_t(section_index(k, ".bss"))); },
     "the section-name string table (section 3) is of type 8 and has no bytes in the file"},
    {"section names in a section past the table",
     [](Bytes& f, const ElfFile& k) { put16(&f[0x3e], uint16_t(k.sections().size() + 5)); },
     "the section-name string table is section "},
    {"section name past its string table",
     [](Bytes& f, const ElfFile&) { put32(&f[section_header(f, 1)], 0xffffff); },
     "section 1 name at offset 0xffffff runs past the end of its string table"},
    {"symbol strings in the null section",
     [](Bytes& f, const ElfFile& k) { put32(&f[section_header(f, section_index(k, ".symtab")) + 0x28], 0); },
     "the symbol string table of section 5 (section 0) is of type 0 and has no bytes in the file"},
    {"symbol name past its string table",
     [](Bytes& f, const ElfFile& k) { put32(&f[symbol_entry(k, kSymEntry)], 0xffffff); },
     "symbol 1 name at offset 0xffffff runs past the end of its string table"},
    {"symbol in a section the file lacks",
     [](Bytes& f, const ElfFile& k) { put16(&f[symbol_entry(k, kSymEntry) + 6], 0x100); },
     "symbol 1 (kernel_entry_64) names section 256, which the file lacks"},
    {"section bytes past the end",
     [](Bytes& f, const ElfFile& k) { put64(&f[section_header(f, section_index(k, ".debug_info")) + 0x20], 0x10000000); },
     "section 4 bytes "},
    {"section-header table past the end", [](Bytes& f, const ElfFile&) { put64(&f[0x28], 0xffffffffffffff00); },
     "section-header table at 0xffffffffffffff00"},
    {"program headers of another size", [](Bytes& f, const ElfFile&) { put16(&f[0x36], 32); },
     "program headers of 32 bytes, not 56"},
};

TEST(ElfReader, RefusesTablesAndStringsOutsideTheirBounds) {
  const Bytes good = make_kernel(kernel_with_all_kinds());
  ElfFile k;
  std::string err;
  ASSERT_TRUE(k.parse(good, "kernel.elf", true, err)) << err;
  for (const auto& d : kDamage) {
    SCOPED_TRACE(d.what);
    Bytes f = good;
    d.apply(f, k);
    TempDir dir;
    write_file(dir.path("kernel.elf"), f);
    const CliResult p = run_mkimage("payload " + dir.path("kernel.elf") + " -o " + dir.path("p.gz") + " --sizes " +
                                    dir.path("s.inc"));
    EXPECT_EQ(p.status, 1) << "a signal shows as -1";
    EXPECT_NE(p.err.find("ovrin-mkimage: " + dir.path("kernel.elf") + ": " + d.message), std::string::npos) << p.err;
    EXPECT_FALSE(file_exists(dir.path("p.gz")));
  }
}

TEST(PayloadCommand, WritesGzipMemberAndSizes) {
  TempDir d;
  const Bytes kernel = make_kernel(kernel_with_all_kinds());
  write_file(d.path("kernel.elf"), kernel);
  const CliResult p = run_mkimage("payload " + d.path("kernel.elf") + " -o " + d.path("payload.gz") + " --sizes " +
                                      d.path("sizes.inc"),
                                  "1700000000");
  ASSERT_EQ(p.status, 0) << p.err;
  Bytes gz, inc;
  std::string err;
  ASSERT_TRUE(read_file(d.path("payload.gz"), gz, err));
  ASSERT_TRUE(read_file(d.path("sizes.inc"), inc, err));
  // Header: ID, CM 8, FLG 0, MTIME from SOURCE_DATE_EPOCH, XFL 2, OS 3.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(Bytes(gz.begin(), gz.begin() + 4), (Bytes{0x1f, 0x8b, 8, 0}));
  EXPECT_EQ(get32(&gz[4]), 1700000000u);
  EXPECT_EQ(gz[8], 2);
  EXPECT_EQ(gz[9], 3);
  Bytes inflated;
  ASSERT_TRUE(gunzip_member(gz, inflated, err)) << err;
  EXPECT_EQ(get32(&gz[gz.size() - 4]), inflated.size()) << "ISIZE";
  // The ELF file as the boot reads it: header, program headers and the
  // segments' bytes, in place; no section table, nothing after the last
  // segment (the debug section and its build path are gone).
  ElfFile k;
  ASSERT_TRUE(k.parse(kernel, "kernel.elf", true, err)) << err;
  const uint64_t elf_end = 0x2040;  // the data segment's file bytes end there
  ASSERT_EQ(inflated.size(), elf_end + 4u * (3 + 2 + 2 + 1)) << "three terminators, 5 entries";
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 0x28, inflated.begin()));
  EXPECT_EQ(get64(&inflated[0x28]), 0u) << "e_shoff";
  EXPECT_TRUE(std::equal(kernel.begin() + 0x30, kernel.begin() + 0x3c, inflated.begin() + 0x30));
  EXPECT_EQ(get16(&inflated[0x3c]), 0u) << "e_shnum";
  EXPECT_EQ(get16(&inflated[0x3e]), 0u) << "e_shstrndx";
  EXPECT_TRUE(std::equal(kernel.begin() + 0x40, kernel.begin() + 0x40 + 2 * 56, inflated.begin() + 0x40));
  for (const auto& seg : k.segments())
    EXPECT_TRUE(std::equal(kernel.begin() + seg.offset, kernel.begin() + seg.offset + seg.filesz,
                           inflated.begin() + seg.offset));
  const std::string path = kDebugPath;
  EXPECT_EQ(std::search(inflated.begin(), inflated.end(), path.begin(), path.end()), inflated.end());
  EXPECT_EQ(Bytes(inflated.begin(), inflated.begin() + elf_end), boot_elf_bytes(k, kernel));

  const uint64_t out_len = inflated.size();
  const uint64_t run = 0x3000;  // segments up to 0x1001000 + 0x2000
  const uint64_t copy = copy_offset_for(gz.size(), out_len, run);
  const std::string want = "/* Made by ovrin-mkimage payload: sizes of the compressed kernel. */\n"
                           ".set PAYLOAD_LENGTH, " + hex(gz.size()) + "\n.set OUTPUT_LEN, " + hex(out_len) +
                           "\n.set RUN_SIZE, " + hex(run) + "\n.set COPY_OFFSET, " + hex(copy) + "\n";
  EXPECT_EQ(std::string(inc.begin(), inc.end()), want);
}

// A segment whose file bytes hold the ELF header itself: the kernel's loaded
// bytes stay as they are, section-table fields included.
TEST(BootElfBytes, ASegmentThatHoldsTheHeaderKeepsItsBytes) {
  KernelSpec spec;
  spec.segments = {{1, 0, kText, 0x1000000, 0x1100, 0x1100}, {1, 0x2000, kData, 0x1002000, 0x40, 0x2000}};
  const Bytes kernel = make_kernel(spec);
  ElfFile k;
  std::string err;
  ASSERT_TRUE(k.parse(kernel, "kernel.elf", true, err)) << err;
  ASSERT_EQ(check_kernel_layout(k), "");
  ASSERT_NE(get64(&kernel[0x28]), 0u) << "the fixture has a section table";
  const Bytes boot = boot_elf_bytes(k, kernel);
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 0x1100, boot.begin()));
}

TEST(PayloadCommand, SameEpochSameBytes) {
  TempDir d;
  write_file(d.path("kernel.elf"), make_kernel(kernel_with_all_kinds()));
  Bytes a, b;
  std::string err;
  for (auto* out : {&a, &b}) {
    ASSERT_EQ(run_mkimage("payload " + d.path("kernel.elf") + " -o " + d.path("p.gz") + " --sizes " + d.path("s.inc"),
                          "12345")
                  .status,
              0);
    ASSERT_TRUE(read_file(d.path("p.gz"), *out, err));
  }
  EXPECT_EQ(a, b);
}

TEST(PayloadCommand, UsageErrors) {
  const struct {
    const char* args;
    int status;
    const char* says;  // on standard error
  } cases[] = {
      {"", 2, "no command given"},
      {"payload", 2, "payload: option -o is missing"},
      {"payload k.elf -o x", 2, "payload: option --sizes is missing"},
      {"payload k.elf --sizes y", 2, "payload: option -o is missing"},
      {"payload k.elf -o x --sizes y --bogus", 2, "payload: unknown option \"--bogus\""},
      {"payload k.elf -o x -o y --sizes z", 2, "payload: option -o given twice"},
      {"payload k.elf --sizes y -o", 2, "payload: option -o needs a file name"},
      {"payload a.elf b.elf -o x --sizes y", 2, "payload: one kernel file wanted, 2 given"},
      {"image --setup s --pm p --kernel k -o x extra", 2, "image: unexpected argument \"extra\""},
      {"check", 2, "check: one image file wanted, 0 given"},
      {"check --verbose x.img", 2, "check: unknown option \"--verbose\""},
      {"frobnicate", 2, "unknown command \"frobnicate\""},
      {"--frobnicate", 2, "unknown option \"--frobnicate\""},
      {"payload /nonexistent/k.elf -o /tmp/x --sizes /tmp/y", 1, "/nonexistent/k.elf: cannot open"},
      {"check /dev/zero", 1, "/dev/zero: not a regular file (a character device)"},
      {"payload /dev/zero -o /nonexistent/x --sizes /nonexistent/y", 1,
       "/dev/zero: not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliResult r = run_mkimage(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(std::string("ovrin-mkimage: ") + c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Inputs are regular files, also through a link; a device, a pipe (even
// one nobody writes to) or a directory is refused without reading it.
TEST(ReadFile, OnlyRegularFiles) {
  TempDir d;
  write_file(d.path("plain"), Bytes{1, 2, 3});
  ASSERT_EQ(::symlink(d.path("plain").c_str(), d.path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(d.path("dir").c_str(), 0755), 0);
  const struct {
    std::string path;
    const char* refusal;  // "" when read
  } cases[] = {
      {d.path("plain"), ""},
      {d.path("link"), ""},
      {"/dev/null", "not a regular file (a character device)"},
      {d.path("fifo"), "not a regular file (a pipe)"},
      {d.path("dir"), "not a regular file (a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Bytes got;
    std::string err;
    const bool ok = read_file(c.path, got, err);
    if (*c.refusal == 0) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(got, (Bytes{1, 2, 3}));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.path + ": " + c.refusal);
    }
  }
}

TEST(PayloadCommand, HelpGoesToStandardOutput) {
  for (const char* args : {"--help", "-h", "payload --help", "check -h"}) {
    SCOPED_TRACE(args);
    const CliResult r = run_mkimage(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: ovrin-mkimage payload KERNEL.elf", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("ovrin-mkimage check IMAGE"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// An output that is an input, whatever the spelling, or both outputs in one
// file: refused, and the input stays as it was.
TEST(PayloadCommand, RefusesToWriteOverItsInput) {
  const Bytes kernel = make_kernel(kernel_with_all_kinds());
  const struct {
    const char* what;
    const char* out;    // -o, in the test directory
    const char* sizes;  // --sizes
    const char* says;
  } cases[] = {
      {"-o is the kernel", "kernel.elf", "s.inc", "(-o) is the kernel"},
      {"-o through another spelling", "sub/../kernel.elf", "s.inc", "(-o) is the kernel"},
      {"-o through a symbolic link", "link.elf", "s.inc", "(-o) is the kernel"},
      {"-o through a hard link", "hard.elf", "s.inc", "(-o) is the kernel"},
      {"--sizes is the kernel", "p.gz", "./kernel.elf", "(--sizes) is the kernel"},
      {"both outputs in one file", "p.gz", "sub/../p.gz", "-o and --sizes name the same file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d.path("kernel.elf"), kernel);
    ASSERT_EQ(::mkdir(d.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(d.path("kernel.elf").c_str(), d.path("link.elf").c_str()), 0);
    ASSERT_EQ(::link(d.path("kernel.elf").c_str(), d.path("hard.elf").c_str()), 0);
    const CliResult r = run_mkimage("payload " + d.path("kernel.elf") + " -o " + d.path(c.out) + " --sizes " +
                                    d.path(c.sizes));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    Bytes now;
    std::string err;
    ASSERT_TRUE(read_file(d.path("kernel.elf"), now, err));
    EXPECT_EQ(now, kernel);
    EXPECT_FALSE(file_exists(d.path("p.gz")));
  }
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failure part-way through leaves the earlier outputs as they were; a
// success replaces both and leaves nothing else behind.
TEST(PayloadCommand, OutputsAreReplacedTogetherOrNotAtAll) {
  TempDir d;
  write_file(d.path("kernel.elf"), make_kernel(kernel_with_all_kinds()));
  const Bytes old_gz = {'o', 'l', 'd'};
  write_file(d.path("p.gz"), old_gz);
  ASSERT_EQ(::mkdir(d.path("s.inc").c_str(), 0755), 0);  // cannot be replaced by a file
  const std::string args = "payload " + d.path("kernel.elf") + " -o " + d.path("p.gz") + " --sizes ";
  const CliResult bad = run_mkimage(args + d.path("s.inc"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(d.path("s.inc") + ": cannot rename into place"), std::string::npos) << bad.err;
  Bytes now;
  std::string err;
  ASSERT_TRUE(read_file(d.path("p.gz"), now, err)) << "the earlier output is gone";
  EXPECT_EQ(now, old_gz);
  EXPECT_EQ(names_in(d.path("")), (std::vector<std::string>{"kernel.elf", "p.gz", "s.inc"}));

  write_file(d.path("sizes.inc"), old_gz);
  const CliResult good = run_mkimage(args + d.path("sizes.inc"));
  ASSERT_EQ(good.status, 0) << good.err;
  ASSERT_TRUE(read_file(d.path("p.gz"), now, err));
  EXPECT_NE(now, old_gz);
  ASSERT_TRUE(read_file(d.path("sizes.inc"), now, err));
  EXPECT_NE(now, old_gz);
  EXPECT_EQ(names_in(d.path("")), (std::vector<std::string>{"kernel.elf", "p.gz", "s.inc", "sizes.inc"}));
}

TEST(BuildTime, SourceDateEpoch) {
  const struct {
    const char* value;  // nullptr: unset
    bool ok;
    uint64_t seconds;   // 0: "now" (not compared)
  } cases[] = {
      {"0", true, 0}, {"1700000000", true, 1700000000}, {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"12a", false, 0}, {"-5", false, 0}, {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("SOURCE_DATE_EPOCH", c.value, 1);
    uint64_t s = 99;
    std::string err;
    EXPECT_EQ(build_time(s, err), c.ok) << err;
    if (c.ok) { EXPECT_EQ(s, c.seconds); }
    if (!c.ok) { EXPECT_NE(err.find(c.value), std::string::npos) << err; }
  }
  unsetenv("SOURCE_DATE_EPOCH");
  uint64_t s = 0;
  std::string err;
  ASSERT_TRUE(build_time(s, err));
  EXPECT_GT(s, 1700000000u) << "unset: the current time";
}

// The rule written out as the builder documents it, not through its own
// functions: the copy offset is the smallest multiple of 4 KiB at which the
// compressed input (0x3b4 + payload bytes from it) ends at least
// output / 2048 + 64 KiB past the output's end and at or past the run size.
TEST(CopyOffset, KeepsTheMarginAndCoversTheRunSize) {
  const struct {
    uint64_t payload, output, run;
  } cases[] = {
      {0x3bec52, 0xdf1870, 0xe21000},  // a kernel of ordinary size
      {0x3bec52, 0xdf1870, 0x100000},  // the same, the margin deciding
      {0x1000, 0x400000, 0x10000},     // very compressible
      {0x20000, 0x1ff00, 0x20000},     // incompressible: input longer than output
      {0x1000, 0x2000, 0x4000000},     // a huge zero-initialised area
      {0x1, 0x1, 0x1000},
      {0x1000, 0x7ff, 0},              // output below 2048 bytes: the margin is 64 KiB alone
      {0x1000, 0x100800, 0},           // output / 2048 = 0x201
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.output) + " " + hex(c.run));
    auto holds = [&](uint64_t co) {
      const uint64_t input_end = co + 0x3b4 + c.payload;
      return input_end >= c.output + c.output / 2048 + 0x10000 && input_end >= c.run;
    };
    uint64_t want = 0;
    while (!holds(want)) want += 0x1000;
    EXPECT_EQ(copy_offset_for(c.payload, c.output, c.run), want);
  }
  const struct {
    uint64_t output, margin;
  } margins[] = {{0, 0x10000}, {2047, 0x10000}, {2048, 0x10001}, {0xdf1870, 0x11be3}};
  for (const auto& m : margins) EXPECT_EQ(copy_margin(m.output), m.margin) << hex(m.output);
}

// A stream whose first part compresses to almost nothing and whose rest does
// not compress at all: the input falls furthest behind the output here.
Bytes hard_in_place_data() {
  Bytes d(0x200000, 0);
  uint32_t x = 12345;
  for (size_t i = 0x180000; i < d.size(); ++i) {
    x = x * 1103515245 + 12345;
    d[i] = uint8_t(x >> 16);
  }
  return d;
}

TEST(InPlace, MarginRuleHoldsOnAHardStreamAndTooLittleFails) {
  const Bytes data = hard_in_place_data();
  Bytes gz;
  std::string err;
  ASSERT_TRUE(gzip_member(data, 0, gz, err)) << err;
  const uint64_t co = copy_offset_for(gz.size(), data.size(), 0);
  EXPECT_TRUE(inflates_in_place(gz, co + 0x3b4, data));
  // The input's end only just beyond the output's end: the output overtakes it.
  const uint64_t tight = data.size() - gz.size() + 16;
  EXPECT_FALSE(inflates_in_place(gz, tight, data));
}

}  // namespace
}  // namespace mkimage::test
