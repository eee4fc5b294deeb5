/*
 * Builds the ELF inputs for the tests and runs the mkimage program on files. The make_ functions
 * turn a spec into raw section bytes, symbols and relocations, pass them to an ElfWriter and
 * return its image; spec fields switch on single deviations from the regular layout. Addresses in
 * code bytes, symbols and relocation records are computed from the same values, so a layout change
 * has to reach all three. The remaining helpers manage temporary files and capture a run's exit
 * code and output.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "payload.h"

namespace mkimage::test {

// Lists relocation records for both loaded sections, covering the cases that belong in a list and
// those that must be left out. The kSym constants are symbol numbers, so the records only make
// sense with the symbol order in make_kernel.
KernelSpec kernel_with_all_kinds() {
  KernelSpec k;
  k.text_relocs = {
      {kText + 0x10, 11, kSymData},  // R_X86_64_32S -> 32-bit list
      {kText + 0x20, 2, kSymAbs},    // PC32 against an absolute symbol -> inverse list
      {kText + 0x30, 2, kSymEntry},  // PC32 against a kernel symbol -> nothing
      {kText + 0x34, 4, kSymAbs},    // PLT32 against an absolute symbol -> inverse list
      {kText + 0x38, 10, kSymAbs},   // R_X86_64_32 of an absolute value -> nothing
      {kText + 0x40, 4, kSymEntry},  // PLT32 to a kernel function -> nothing
  };
  k.data_relocs = {
      {kData + 0x10, 10, kSymEntry},  // R_X86_64_32 -> 32-bit list
      {kData + 0x08, 1, kSymEntry},   // R_X86_64_64 -> 64-bit list
      {kData + 0x00, 1, kSymAbs},     // R_X86_64_64 of an absolute value -> nothing
      {kData + 0x18, 1, kSymUndef},   // R_X86_64_64 of an undefined weak (0) -> nothing
      {kData + 0x20, 0, 0},           // R_X86_64_NONE -> nothing
  };
  return k;
}

Bytes make_kernel(const KernelSpec& spec) {
  ElfWriter w(spec.is64, spec.machine, spec.type);
  w.entry(spec.entry);
  for (const auto& s : spec.segments) w.segment(s);
  Bytes text(0x100), data(0x40);
  // 7 is odd, so the 256 text bytes are all different (offset 0x10 holds 0x71), and a shifted or
  // misplaced copy shows up.
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xa0 + i);
  const uint32_t t = w.section({spec.text_name, 1, 6, kText, 0x1000, text});
  const uint32_t d = w.section({".data", 1, 3, kData, 0x2000, data});
  w.section({".bss", 8, 3, kData + 0x40, 0x2040, {}, 0x1fc0});
  // Debug information carries the build's paths; the payload must not.
  const std::string path = kDebugPath;
  // With offset 0 the contents follow .data directly at 0x2040, and flags 0 leave the section out
  // of the loaded ones.
  const uint32_t dbg = w.section({".debug_info", 1, 0, 0, 0, Bytes(path.begin(), path.end())});
  // symbol() numbers these from 1 in call order, and relocation records select them by that
  // number, so reordering the calls changes what the records refer to.
  w.symbol({"kernel_entry_64", kText, uint16_t(t)});
  // 0xfff1 marks an absolute symbol; section index 0 on the next one marks it undefined.
  w.symbol({"abs_sym", 0x1234, 0xfff1});
  w.symbol({"weak_undef", 0, 0});
  w.symbol({"data_sym", kData, spec.data_sym_shndx ? spec.data_sym_shndx : uint16_t(d)});
  // The three zeros stand for the symbols before data_sym; the fourth word is its extended section
  // index.
  if (spec.data_sym_xindex) w.symtab_shndx({0, 0, 0, *spec.data_sym_xindex});
  if (!spec.text_relocs.empty()) w.rela(t, spec.text_relocs, spec.text_rela_info);
  if (!spec.data_relocs.empty()) w.rela(d, spec.data_relocs);
  // Relocations of a section that is not loaded never reach the lists.
  w.rela(dbg, {{0, 10, kSymEntry}, {4, 9, kSymEntry}});
  return w.build();
}

namespace {

// Stores the low width bytes of v, lowest first: 0x53726448 in 4 bytes becomes 48 64 72 53, the
// text HdrS. The range must already lie within b.
void header_value(Bytes& b, size_t off, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Builds a 32-bit setup ELF whose .text is laid out byte by byte. data_end must be at least 0x304,
// so that the signature in the last four bytes stays clear of the filler code ending at 0x300.
Bytes make_setup(const SetupSpec& spec) {
  const uint64_t end = spec.data_end;
  Bytes c(end + (spec.stray_byte_past_end ? 16 : 0), 0);
  c[0] = 'M';
  c[1] = 'Z';
  for (size_t i = 2; i < 0x2f; ++i) c[i] = 0x90;
  put32(&c[0x3c], 0x82);
  // With its NUL the message is 66 bytes, so from 0x40 it ends at 0x82, the offset stored at 0x3c.
  const char msg[] = "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
  std::copy(msg, msg + sizeof msg, c.begin() + 0x40);
  c[0x1ef] = c[0x1f0] = 0xff;
  // The boot-protocol header as header.S writes it (size fields left 0).
  const struct {
    size_t off;
    unsigned w;
    uint64_t v;
  } hdr[] = {{0x1f2, 2, 1},          {0x1fa, 2, 0xffff},     {0x1fe, 2, 0xaa55},     {0x200, 2, 0x66eb},
             {0x202, 4, 0x53726448}, {0x206, 2, 0x20d},      {0x20c, 2, 0x1000},     {0x211, 1, 1},
             {0x212, 2, 0x8000},     {0x214, 4, 0x100000},   {0x224, 2, end + 0x1000}, {0x22c, 4, 0x7fffffff},
             {0x230, 4, 0x200000},   {0x234, 1, 1},          {0x235, 1, 21},         {0x236, 2, 0xb},
             {0x238, 4, 0x7ff},      {0x248, 4, 0x3b4},      {0x258, 8, 0x1000000},  {0x264, 4, 0x190}};
  // The field at 0x224 keeps 16 bits, so end + 0x1000 fits only while end is below 0xf000.
  for (const auto& h : hdr) header_value(c, h.off, h.w, h.v);
  // The bytes eb 66 at 0x200 are a short jump: 0x202 + 0x66 = 0x268, where this filler and
  // setup_entry begin.
  for (size_t i = 0x268; i < 0x300; ++i) c[i] = 0xf4;  // "code"
  put32(&c[end - 4], spec.signature);
  if (spec.stray_byte_past_end) c[end + 8] = 0xc3;
  if (spec.byte_in_pe_area) c[0x100] = 0x01;

  ElfWriter w(false, 3, 2);
  w.segment({1, 0x1000, 0, 0, c.size(), end + 0x1000});
  const uint32_t s = w.section({".text", 1, 6, 0, 0x1000, c});
  std::map<std::string, uint64_t> syms = {{"hdr", 0x1f1},
                                          {"setup_entry", 0x268},
                                          {"kernel_version_string", 0x300},
                                          {"setup_signature", end - 4},
                                          {"_setup_data_end", end},
                                          {"_setup_end", end + 0x1000}};
  // Overrides change symbol values only; the section bytes keep the regular layout.
  for (const auto& [k, v] : spec.symbol_overrides) syms[k] = v;
  for (const auto& [k, v] : syms) w.symbol({k, v, uint16_t(s)});
  return w.build();
}

// Computes link table addresses from the payload size alone, with the same arithmetic as make_pm,
// so the two must change together. For 0x100 bytes the payload ends at 0x4b4, after is 0x4c0, the
// table starts at 0x548, its record at 0x550, and it ends at 0x5b8.
PmLinkTable pm_link_table(uint64_t payload_size) {
  const uint64_t after = align_up(0x3b4 + payload_size, 16);
  const uint64_t table = after + 0x40 + 9 * 8;  // right after the GOT
  return {table, table + 8, table + 8 + 13 * 8, after + 0x20};
}

Bytes make_pm(const PmSpec& spec) {
  const uint64_t after = align_up(0x3b4 + spec.payload.size(), 16);
  const uint64_t got = after + 0x40, got_end = got + 9 * 8;
  const PmLinkTable lt = pm_link_table(spec.payload.size());
  // Continuing with a 0x100-byte payload: copy_end is 0x5c0, zero_end 0x155c0, pt 0x16000 and
  // mem_end 0x1c000.
  const uint64_t copy_end = align_up(after + 0x100, 8);
  const uint64_t zero_end = copy_end + 0x15000;
  const uint64_t pt = align_up(zero_end, 0x1000), mem_end = pt + 0x6000;
  Bytes c(copy_end, 0);
  for (uint64_t e : {0x000, 0x200, 0x210, 0x260, 0x2a0, 0x390}) c[e] = 0xf4;
  // Both EFI entries open with leaq efi_call_context(%rip), %rax.
  for (uint64_t e : {0x210, 0x390}) {
    c[e] = 0x48;
    c[e + 1] = 0x8d;
    c[e + 2] = 0x05;
    // The displacement counts from the end of the 7-byte instruction: for entry 0x210 and a record
    // at 0x550 it is 0x550 - 0x217 = 0x339.
    put32(&c[e + 3], uint32_t(lt.record - (e + 7)));
  }
  std::copy(spec.payload.begin(), spec.payload.end(), c.begin() + 0x3b4);
  for (size_t i = 0; i < 0x40; ++i) c[after + i] = 0x90;
  // The first three slots stay zero; the other six point past copy_end, into the range that has no
  // bytes in the file.
  for (int slot = 3; slot < 9; ++slot) put64(&c[got + 8 * slot], copy_end + 0x100 + 8 * slot);
  put64(&c[lt.record + 0x60], 1);  // firmware_is64

  ElfWriter w(true, 62, 2);
  w.segment({1, 0x1000, 0, 0, copy_end, mem_end});
  std::map<std::string, uint64_t> syms = {
      {"boot32_entry", 0},        {"boot64_entry", 0x200},     {"pe_image_entry", 0x210},
      {"efi_stub_enter", 0x260},  {"boot64_body", 0x2a0},      {"efi_handover_entry", 0x390},
      {"payload_start", 0x3b4},   {"payload_end", 0x3b4 + spec.payload.size()},
      {"boot64_after_copy", after}, {"_copy_end", copy_end},  {"_zero_end", zero_end},
      {"boot_page_tables", pt},   {"_image_mem_end", mem_end}, {"boot_got", got},
      {"boot_got_end", got_end},  {"boot_link_table", lt.table}, {"boot_link_table_end", lt.table_end},
      {"efi_entry_context", lt.table}, {"efi_call_context", lt.record}, {"efi_call_thunk", lt.thunk}};
  for (const auto& [k, v] : spec.symbol_overrides) syms[k] = v;
  // Evaluated after the overrides, so the default slot value follows an overridden symbol. An
  // unknown symbol name makes at() throw.
  const uint64_t slot_value = spec.link_slot_value.value_or(syms.at(spec.link_reloc_symbol) +
                                                            uint64_t(spec.link_reloc_addend));
  put64(&c[lt.record + spec.link_reloc_offset], slot_value);
  const uint32_t s = w.section({".text", 1, 7, 0, 0x1000, c});
  // Symbol numbers start at 1, so 0 can mean not yet set. The map iterates in name order, which
  // makes first the lowest name.
  uint32_t first = 0;
  std::map<std::string, uint32_t> index;
  for (const auto& [k, v] : syms) {
    uint32_t i = w.symbol({k, v, uint16_t(s)});
    if (!first) first = i;
    index[k] = i;
  }
  std::vector<WRela> rel;
  for (int slot = 3; slot < 9; ++slot) rel.push_back({got + 8 * slot, 1, first});  // the GOT's own links
  rel.push_back({after + 2, 2, first});                                           // PC-relative: fine
  rel.push_back({lt.record + spec.link_reloc_offset, spec.link_reloc_type, index.at(spec.link_reloc_symbol),
                 spec.link_reloc_addend});
  if (spec.absolute_reloc_outside_got) rel.push_back({after + 8, 10, first});
  if (spec.pc_reloc_in_link_table) rel.push_back({lt.table, 2, first});
  w.rela(s, rel);
  return w.build();
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/mkimage-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
}

TempDir::~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the program through the shell, so args must already be quoted where needed. The env prefix
// drops inherited build variables, and an empty epoch unsets SOURCE_DATE_EPOCH; more_env comes
// last and can set them again.
CliResult run_mkimage(const std::string& args, const std::string& epoch, const std::string& more_env) {
  TempDir t;
  std::string env = "env -u OVRIN_BUILD_USER -u OVRIN_BUILD_HOST ";
  env += epoch.empty() ? "-u SOURCE_DATE_EPOCH " : "SOURCE_DATE_EPOCH=" + epoch + " ";
  if (!more_env.empty()) env += more_env + " ";
  const std::string cmd = env + MKIMAGE_BIN + std::string(" ") + args + " >" + t.path("out") + " 2>" + t.path("err");
  const int rc = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // The exit code is -1 when the command did not exit normally. Both files are read before t is
  // destroyed, which deletes them.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(t.path("err")), slurp(t.path("out"))};
}

}  // namespace mkimage::test
