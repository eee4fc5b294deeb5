// The image step and the checker, on synthetic setup and protected-mode parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "check.h"
#include "crc32.h"
#include "fixtures.h"
#include "image.h"
#include "image_layout.h"
#include "payload.h"

namespace mkimage::test {
namespace {

// One run of build: the input files, the finished image and the facts reported about it. err is
// empty on success and otherwise holds the message of whichever step refused; after a refusal in
// the payload step setup, pm and image stay empty. kernel is the file named to the image step,
// which need not be the one the payload was made from.
struct Built {
  Bytes kernel, setup, pm, image;
  Payload payload;
  ImageFacts facts;
  std::string err;
};

constexpr uint64_t kEpoch = 1700000000;  // Tue Nov 14 22:13:20 UTC 2023

// The image step on fixture inputs; `image_kernel`, when given, is the
// kernel named to the image step in place of the one the payload carries.
Built build(const SetupSpec& ss = {}, PmSpec ps = {}, bool stale_payload = false,
            const std::optional<KernelSpec>& image_kernel = std::nullopt) {
  Built b;
  b.kernel = make_kernel(kernel_with_all_kinds());
  // The payload has to exist before the protected-mode part, because its compressed bytes are
  // embedded there and their length decides where the code behind them starts.
  b.err = build_payload(b.kernel, "kernel.elf", uint32_t(kEpoch), b.payload);
  if (!b.err.empty()) return b;
  // A test that sets its own payload keeps it; otherwise the one just built goes in.
  if (ps.payload.empty()) ps.payload = b.payload.gz;
  b.setup = make_setup(ss);
  b.pm = make_pm(ps);
  // The swap comes after make_pm, so pm.elf still carries the full kernel's payload while the
  // image step is handed a kernel whose lists no longer match it.
  if (stale_payload) {
    KernelSpec k = kernel_with_all_kinds();
    k.data_relocs.erase(k.data_relocs.begin());  // the same loaded bytes, one 32-bit list entry fewer
    b.kernel = make_kernel(k);
  }
  // Replaces the stale kernel too when both are asked for. The payload step has already run on the
  // intact fixture, so a fault in this kernel is left for the image step to report.
  if (image_kernel) b.kernel = make_kernel(*image_kernel);
  ImageInputs in{&b.setup, "setup.elf", &b.pm, "pm.elf", &b.kernel, "kernel.elf", kEpoch, "tester@buildhost"};
  b.err = build_image(in, b.image, &b.facts);
  return b;
}

// The expected offsets are worked out here from the fixture's sizes and the payload length, then
// compared with header fields read back from the finished bytes.
TEST(Image, LayoutAndHeaderFields) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const Bytes& f = b.image;
  const uint64_t setup_part = 5 * 512;  // _setup_data_end 0x600: ceil(0x620/512) - 1 = 3, raised to 4
  EXPECT_EQ(f[0x1f1], 4);
  EXPECT_EQ(b.facts.setup_part, setup_part);
  // The protected-mode part: bytes up to _copy_end, zeros, CRC; a multiple of 16.
  const uint64_t after = align_up(0x3b4 + b.payload.gz.size(), 16);
  // With a 1000-byte payload, after = align_up(948 + 1000, 16) = 1952, copy_end = 2208 and pm_part
  // = align_up(2212, 16) = 2224. The CRC takes the last four bytes and zeros fill the gap before
  // it.
  const uint64_t copy_end = align_up(after + 0x100, 8);
  const uint64_t pm_part = align_up(copy_end + 4, 16);
  // Fatal on a mismatch, because the comparisons below use these sizes as offsets and would read
  // past the end of a shorter file.
  ASSERT_EQ(f.size(), setup_part + pm_part);
  EXPECT_EQ(get32(&f[0x1f4]), pm_part / 16) << "syssize";
  EXPECT_EQ(get32(&f[0x248]), 0x3b4u) << "payload_offset";
  EXPECT_EQ(get32(&f[0x24c]), b.payload.gz.size()) << "payload_length";
  EXPECT_EQ(0, std::memcmp(&f[setup_part + 0x3b4], b.payload.gz.data(), b.payload.gz.size()));
  // Memory runs on past the file: 0x15000 zeroed bytes after the copied ones, rounded up to a
  // page, then 0x6000 for the page tables. A copy_end of 0x8a0 gives 0x16000 + 0x6000 = 0x1c000.
  const uint64_t mem_end = align_up(copy_end + 0x15000, 0x1000) + 0x6000;
  const uint64_t init_size = b.payload.copy_offset + mem_end;
  EXPECT_EQ(get32(&f[0x260]), init_size) << "init_size = copy offset + _image_mem_end";
  // The field counts from 0x200, so a string at 0x300 is stored as 0x100.
  EXPECT_EQ(get16(&f[0x20e]), 0x300u - 0x200) << "kernel_version";
  const std::string version(reinterpret_cast<const char*>(&f[0x300]));
  EXPECT_EQ(version, "Ovrin 0.1.0 (tester@buildhost) Tue Nov 14 22:13:20 UTC 2023");
  // Starts at the string's own terminator, so the loop proves both that it ends there and that
  // nothing is left over in the 87-byte buffer.
  for (size_t i = 0x300 + version.size(); i < 0x300 + 87; ++i) ASSERT_EQ(f[i], 0) << "version buffer tail";
  // The setup program's own bytes are kept.
  EXPECT_EQ(f[0], 'M');
  EXPECT_EQ(get32(&f[0x5fc]), 0x5a5aaa55u);
  EXPECT_EQ(f[0x268], 0xf4);
}

// The PE headers share the first 512 bytes with the boot header. Their expected values follow from
// the file size, the setup part's size and init_size, which is read back from 0x260 here because
// the layout test checks it separately.
TEST(Image, PeFace) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const Bytes& f = b.image;
  const uint64_t size = f.size(), setup_part = 0xa00, init = get32(&f[0x260]);
  EXPECT_EQ(0, std::memcmp(&f[0x82], "PE\0\0", 4));
  // COFF header at 0x86.
  EXPECT_EQ(get16(&f[0x86]), 0x8664);
  EXPECT_EQ(get16(&f[0x88]), 4);
  EXPECT_EQ(get32(&f[0x92]), 1u) << "NumberOfSymbols";
  // 0xa0 is 112 fixed bytes plus six 8-byte data directories, which is why the section table
  // starts at 0x9a + 0xa0 = 0x13a.
  EXPECT_EQ(get16(&f[0x96]), 0xa0);
  EXPECT_EQ(get16(&f[0x98]), 0x206);
  // Optional header at 0x9a.
  const uint8_t* o = &f[0x9a];
  EXPECT_EQ(get16(o), 0x20b);
  EXPECT_EQ(o[2], 2);
  EXPECT_EQ(o[3], 20);
  // The file without its first 512 bytes, that is .setup, .reloc and .text together: (0xa00 -
  // 0x220) + 0x20 + (size - 0xa00) = size - 0x200.
  EXPECT_EQ(get32(o + 4), size - 0x200) << "SizeOfCode";
  EXPECT_EQ(get32(o + 12), init - size) << "SizeOfUninitializedData";
  EXPECT_EQ(get32(o + 16), setup_part + 0x210) << "AddressOfEntryPoint";
  EXPECT_EQ(get32(o + 20), 0x200u);
  EXPECT_EQ(get32(o + 32), 0x200000u);
  EXPECT_EQ(get32(o + 36), 0x20u);
  EXPECT_EQ(get32(o + 56), init) << "SizeOfImage";
  EXPECT_EQ(get32(o + 60), 0x200u);
  EXPECT_EQ(get16(o + 68), 10);
  EXPECT_EQ(get32(o + 108), 6u);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(o[112 + i], 0) << "data directories";
  // Section table at 0x13a.
  const struct {
    const char* name;
    uint32_t vsize, vaddr, raw, ptr, flags;
  } want[] = {
      {".setup", uint32_t(setup_part - 0x220), 0x200, uint32_t(setup_part - 0x220), 0x200, 0x60500020},
      {".reloc", 0x20, uint32_t(setup_part - 0x20), 0x20, uint32_t(setup_part - 0x20), 0x42100040},
      {".text", uint32_t(size - setup_part), uint32_t(setup_part), uint32_t(size - setup_part), uint32_t(setup_part),
       0x60500020},
      {".bss", uint32_t(init - size), uint32_t(size), 0, 0, 0xc8000080},
  };
  // The four sections follow one another without a gap: .setup from 0x200 to 0x9e0, .reloc to
  // 0xa00, .text to the end of the file and .bss from there to init_size. Address and file offset
  // are equal for the three that have bytes in the file.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    const uint8_t* e = &f[0x13a + 40 * i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e)), want[i].name);
    EXPECT_EQ(get32(e + 8), want[i].vsize);
    EXPECT_EQ(get32(e + 12), want[i].vaddr);
    EXPECT_EQ(get32(e + 16), want[i].raw);
    EXPECT_EQ(get32(e + 20), want[i].ptr);
    EXPECT_EQ(get32(e + 36), want[i].flags);
  }
  // .reloc block: page address = its offset + 10, size 10, one empty entry.
  const uint8_t* r = &f[setup_part - 0x20];
  // With a setup part of 0xa00 the block lies at 0x9e0 and its page address is 0x9ea. The size of
  // 10 is the 8-byte block header plus one 2-byte entry.
  EXPECT_EQ(get32(r), setup_part - 0x20 + 10);
  EXPECT_EQ(get32(r + 4), 10u);
  for (int i = 8; i < 32; ++i) ASSERT_EQ(r[i], 0);
}

// A CRC register that is fed its own value, low byte first, cancels to zero. Running it over the
// file with the stored word included must therefore end at 0, which works because the word is
// stored without the final complement.
TEST(Image, CrcRegisterOverTheWholeFileEndsAtZero) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  EXPECT_EQ(image_crc(b.image.data(), b.image.size()), 0u);
  // The stored value is the complement of the ordinary CRC-32 of the rest.
  const size_t n = b.image.size() - 4;
  // Computed bit by bit without image_crc, so a mistake in that function shows here even if the
  // builder and the checker both use it.
  uint32_t ordinary = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    ordinary ^= b.image[i];
    for (int k = 0; k < 8; ++k) ordinary = (ordinary & 1) ? (ordinary >> 1) ^ 0xEDB88320u : ordinary >> 1;
  }
  EXPECT_EQ(get32(&b.image[n]), ordinary) << "register without the final complement";
  EXPECT_TRUE(check_image(b.image).ok());
}

// The count is data_end plus 0x20 bytes for .reloc, rounded up to sectors, less the first sector
// and at least 4. For 0x9e0 the sum 0xa00 fills five sectors exactly and gives 4; one byte more
// needs a sixth and gives 5.
TEST(Image, SetupSectsFollowsTheSetupSize) {
  const struct {
    uint64_t data_end;
    unsigned sects;
  } cases[] = {{0x400, 4}, {0x9e0, 4}, {0x9e1, 5}, {0x3de0, 30}, {0x3dfc, 31}, {0x3e00, 31}};
  // At the upper end 0x3de0 + 0x20 = 0x3e00 is 31 sectors and gives 30, while 0x3dfc and 0x3e00
  // both need 32 and give 31.
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.data_end));
    SetupSpec s;
    s.data_end = c.data_end;
    const Built b = build(s);
    ASSERT_EQ(b.err, "");
    EXPECT_EQ(b.image[0x1f1], c.sects);
    EXPECT_EQ(b.facts.setup_part, (c.sects + 1) * 512u);
    // The PE entry lies 0x210 into the protected-mode part, so its address has to move with each
    // sector the setup part gains.
    EXPECT_EQ(get32(&b.image[0x9a + 16]), (c.sects + 1) * 512u + 0x210);
  }
}

// Each row breaks one rule in otherwise good inputs and gives a piece of the message that must
// come back. An input that is accepted by mistake leaves err empty, so it fails the search as
// well.
TEST(Image, RefusesBadInputs) {
  struct Case {
    const char* what;
    SetupSpec setup;
    PmSpec pm;
    bool stale;
    const char* message;
    std::optional<KernelSpec> kernel = std::nullopt;
  };
  std::vector<Case> cases;
  auto setup = [](auto f) { SetupSpec s; f(s); return s; };
  auto pm = [](auto f) { PmSpec p; f(p); return p; };
  cases.push_back({"wrong signature bytes", setup([](SetupSpec& s) { s.signature = 0x12345678; }), PmSpec{}, false,
                   "setup.elf: the setup signature at 0x5fc reads 0x12345678, not 0x5a5aaa55"});
  cases.push_back({"data past the signature", setup([](SetupSpec& s) { s.stray_byte_past_end = true; }), PmSpec{}, false,
                   "setup.elf: code or data at 0x608 lies past the setup signature's end 0x600"});
  // The symbol moves alone; the signature bytes stay at 0x5fc, so the two no longer agree on where
  // the setup data ends.
  cases.push_back({"_setup_data_end not signature + 4",
                   setup([](SetupSpec& s) { s.symbol_overrides["_setup_data_end"] = 0x610; }), PmSpec{}, false,
                   "code or data reach past the setup signature: _setup_data_end is 0x610"});
  cases.push_back({"setup entry moved", setup([](SetupSpec& s) { s.symbol_overrides["setup_entry"] = 0x270; }), PmSpec{},
                   false, "setup.elf: setup_entry lies at 0x270, not at 0x268"});
  cases.push_back({"byte in the PE header area", setup([](SetupSpec& s) { s.byte_in_pe_area = true; }), PmSpec{}, false,
                   "setup.elf: byte 0x100 of the PE header area"});
  cases.push_back({"entry offset off", SetupSpec{}, pm([](PmSpec& p) { p.symbol_overrides["boot64_body"] = 0x2a8; }), false,
                   "pm.elf: boot64_body lies at 0x2a8, not at 0x2a0"});
  // The payload starts at 0x3b4, so this leaves it 12 bytes, fewer than the header and trailer of
  // a gzip member take by themselves.
  cases.push_back({"payload runs into the code", SetupSpec{},
                   pm([](PmSpec& p) { p.symbol_overrides["boot64_after_copy"] = 0x3c0; }), false,
                   "lies past boot64_after_copy 0x3c0"});
  cases.push_back({"absolute relocation outside the GOT", SetupSpec{}, pm([](PmSpec& p) { p.absolute_reloc_outside_got = true; }),
                   false, "pm.elf: absolute relocation R_X86_64_32 at "});
  cases.push_back({"link-table slot not its target's image offset", SetupSpec{},
                   pm([](PmSpec& p) { p.link_slot_value = 0x1234; }), false,
                   "in the link table: the slot holds 0x1234, not the image offset "});
  // Type 10 is R_X86_64_32, which fills four bytes and so cannot set a whole 64-bit slot.
  cases.push_back({"32-bit absolute link in the link table", SetupSpec{}, pm([](PmSpec& p) { p.link_reloc_type = 10; }),
                   false, "in the link table: the table holds only 64-bit absolute slots"});
  cases.push_back({"PC-relative relocation in the link table", SetupSpec{},
                   pm([](PmSpec& p) { p.pc_reloc_in_link_table = true; }), false,
                   "in the link table: the table holds only 64-bit absolute slots (R_X86_64_64)"});
  // 0x5c is four bytes into the call_thunk slot, which starts at 0x58.
  cases.push_back({"link-table slot not 8-aligned", SetupSpec{}, pm([](PmSpec& p) { p.link_reloc_offset = 0x5c; }),
                   false, "in the link table: not an 8-byte slot of the table"});
  // This symbol is a memory address beyond the bytes the file holds, so no thunk can lie there.
  cases.push_back({"link-table target outside the image", SetupSpec{},
                   pm([](PmSpec& p) { p.link_reloc_symbol = "_image_mem_end"; }), false,
                   "in the link table: _image_mem_end + 0 = "});
  // The address is worked out for an empty payload, since the compressed size is known only once
  // build has run.
  cases.push_back({"record not right after efi_entry_context", SetupSpec{},
                   pm([](PmSpec& p) { p.symbol_overrides["efi_call_context"] = pm_link_table(0).record + 8; }), false,
                   "does not hold exactly efi_entry_context"});
  cases.push_back({"layout symbols out of order", SetupSpec{}, pm([](PmSpec& p) { p.symbol_overrides["_zero_end"] = 0; }),
                   false, "pm.elf: layout symbols out of order"});
  cases.push_back({"stale payload", SetupSpec{}, PmSpec{}, true, "pm.elf: its payload is not kernel.elf with its relocation lists"});
  // Symbols that would put the setup program's parts outside it, or past
  // what the setup area holds.
  cases.push_back({"setup too large for its area", setup([](SetupSpec& s) { s.symbol_overrides["_setup_end"] = 0x7610; }),
                   PmSpec{}, false,
                   "setup.elf: the setup program ends at 0x7610 (_setup_end); with its 0xa00-byte stack it must end by "
                   "0x7600"});
  // Moves the symbol without touching the header field, which keeps the fixture's 0x1600.
  cases.push_back({"heap_end_ptr is not the program's end",
                   setup([](SetupSpec& s) { s.symbol_overrides["_setup_end"] = 0x1800; }), PmSpec{}, false,
                   "setup.elf: heap_end_ptr in the header reads 0x1600, not the program's end 0x1800 (_setup_end)"});
  cases.push_back({"image memory end past the page tables", SetupSpec{},
                   pm([](PmSpec& p) { p.symbol_overrides["_image_mem_end"] = 0x7fff0000; }), false,
                   "pm.elf: layout symbols out of order"});
  cases.push_back({"image memory end before the part's memory end", SetupSpec{},
                   pm([](PmSpec& p) { p.symbol_overrides["_image_mem_end"] = 0x1000; }), false,
                   "pm.elf: _image_mem_end 0x1000 must lie at or past the part's memory end"});
  // The symbols after _copy_end move along with it, 0x15000, 0x16000 and 0x1c000 further on, so
  // their order still holds and the size limit is the rule that refuses the input.
  cases.push_back({"copied bytes end far away", SetupSpec{}, pm([](PmSpec& p) {
                     p.symbol_overrides["_copy_end"] = 0x20000000;
                     p.symbol_overrides["_zero_end"] = 0x20015000;
                     p.symbol_overrides["boot_page_tables"] = 0x20016000;
                     p.symbol_overrides["_image_mem_end"] = 0x2001c000;
                   }), false,
                   "pm.elf: _copy_end 0x20000000 lies past the 0x10000000 bytes a part of the image may have"});
  {
    KernelSpec k = kernel_with_all_kinds();
    // A 4-byte field at 0x0c shares its bytes with the 8-byte one covering 0x08 to 0x0f, so moving
    // both would change the upper half twice.
    k.data_relocs.push_back({kData + 0x0c, 10, kSymEntry});  // inside the 64-bit field at +0x08
    cases.push_back({"kernel with overlapping fields", SetupSpec{}, PmSpec{}, false,
                     "kernel.elf: relocations R_X86_64_64 at 0xffffffff81001008 (section .data) and R_X86_64_32 at "
                     "0xffffffff8100100c (section .data) move overlapping fields",
                     k});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Built b = build(c.setup, c.pm, c.stale, c.kernel);
    EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
  }
}

// The link-table slot holds symbol + addend, whichever symbol the linker
// names; the checker finds the record through the EFI entries.
TEST(Image, LinkTableSlotIsTheTargetsImageOffset) {
  const struct {
    const char* symbol;
    int64_t addend;
  } links[] = {{"efi_call_thunk", 0}, {"boot64_after_copy", 0x20}};  // the fixture's thunk lies 0x20 in
  for (const auto& l : links) {
    SCOPED_TRACE(l.symbol);
    PmSpec p;
    p.link_reloc_symbol = l.symbol;
    p.link_reloc_addend = l.addend;
    const Built b = build({}, p);
    ASSERT_EQ(b.err, "");
    const PmLinkTable lt = pm_link_table(b.payload.gz.size());
    // The offsets in lt count from the start of the protected-mode part, so setup_part is added to
    // find the slot in the file. The value inside the slot is an image offset and is compared
    // without it.
    EXPECT_EQ(get64(&b.image[b.facts.setup_part + lt.record + 0x58]), lt.thunk);
    const CheckReport r = check_image(b.image);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.efi_record, lt.record);
  }
}

// The three programs of b written into d; the image command's arguments
// that name them, up to -o.
std::string image_inputs(TempDir& d, const Built& b) {
  write_file(d.path("setup.elf"), b.setup);
  write_file(d.path("pm.elf"), b.pm);
  write_file(d.path("kernel.elf"), b.kernel);
  return "image --setup " + d.path("setup.elf") + " --pm " + d.path("pm.elf") + " --kernel " + d.path("kernel.elf");
}

// Runs the real tool on files, to cover what a call of build_image cannot show: the exit status,
// the text on stderr and what is left on disk.
TEST(ImageCommand, RefusalWritesNothingAndSameEpochSameBytes) {
  TempDir d;
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const std::string args = image_inputs(d, b) + " -o ";
  Bytes one, two;
  std::string err;
  ASSERT_EQ(run_mkimage(args + d.path("a.img"), "1700000000").status, 0);
  // A second output name, so this run cannot pass by leaving the first file in place.
  ASSERT_EQ(run_mkimage(args + d.path("b.img"), "1700000000").status, 0);
  ASSERT_TRUE(read_file(d.path("a.img"), one, err));
  ASSERT_TRUE(read_file(d.path("b.img"), two, err));
  EXPECT_EQ(one, two);
  const CliResult ok = run_mkimage("check " + d.path("a.img"));
  EXPECT_EQ(ok.status, 0) << ok.err;

  // The output may not be an input, also through a link.
  ASSERT_EQ(::symlink(d.path("pm.elf").c_str(), d.path("pm-link.img").c_str()), 0);
  const CliResult same = run_mkimage(args + d.path("pm-link.img"));
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.err.find("(-o) is the protected-mode part " + d.path("pm.elf")), std::string::npos) << same.err;
  // Reads the input back, since the error message alone would not show whether the file had been
  // truncated before the refusal.
  Bytes pm_now;
  ASSERT_TRUE(read_file(d.path("pm.elf"), pm_now, err));
  EXPECT_EQ(pm_now, b.pm);

  SetupSpec bad;
  bad.signature = 0;
  write_file(d.path("bad.elf"), make_setup(bad));
  const CliResult r = run_mkimage("image --setup " + d.path("bad.elf") + " --pm " + d.path("pm.elf") + " --kernel " +
                                  d.path("kernel.elf") + " -o " + d.path("c.img"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ovrin-mkimage: " + d.path("bad.elf") + ": the setup signature"), std::string::npos) << r.err;
  // A file left behind by a refused run could be taken for a finished image by whatever runs the
  // tool.
  EXPECT_FALSE(file_exists(d.path("c.img")));
}

// A wrapped _image_mem_end would make init_size = copy offset + memory end
// come out small and plausible.
TEST(Image, RefusesAWrappedImageMemoryEnd) {
  const Built good = build();
  ASSERT_EQ(good.err, "");
  // init_size is the copy offset plus the memory end, so subtracting one reported fact from the
  // other gives the good memory end back.
  const uint64_t mem_end = good.facts.init_size - good.facts.copy_offset;
  PmSpec p;
  // Adding the copy offset to this value gives mem_end - 0x1000 modulo 2^64, an init_size one page
  // short that looks ordinary. The sum cannot reveal the fault, so the symbol itself has to be
  // checked.
  p.symbol_overrides["_image_mem_end"] = mem_end - 0x1000 - good.facts.copy_offset;  // wraps
  const Built b = build(SetupSpec{}, p);
  EXPECT_NE(b.err.find("pm.elf: _image_mem_end 0x"), std::string::npos) << b.err;
  EXPECT_TRUE(b.image.empty());
}

// The version string's user@host: OVRIN_BUILD_USER and OVRIN_BUILD_HOST
// when set, this process's user and host otherwise (also when set empty).
TEST(ImageCommand, BuilderNameFromTheEnvironment) {
  TempDir d;
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const std::string args = image_inputs(d, b) + " -o " + d.path("o.img");
  // The settings of whoever runs the tests must not reach the cases.
  unsetenv("OVRIN_BUILD_USER");
  unsetenv("OVRIN_BUILD_HOST");
  std::string own;
  std::string err;
  // Must follow the two unsetenv calls, because builder_identity looks at this process's own
  // environment. The result has the form user@host, which the rows below split at the @ to mix one
  // half with a setting.
  ASSERT_TRUE(builder_identity(own, err)) << err;  // this process, with no settings
  const struct {
    const char* env;
    std::string who;
  } cases[] = {
      {"OVRIN_BUILD_USER=alice OVRIN_BUILD_HOST=build.example", "alice@build.example"},
      {"OVRIN_BUILD_USER=alice", "alice@" + own.substr(own.find('@') + 1)},
      {"OVRIN_BUILD_USER= OVRIN_BUILD_HOST=elsewhere", own.substr(0, own.find('@')) + "@elsewhere"},
      {"", own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const CliResult r = run_mkimage(args, "1700000000", c.env);
    // Each run writes the same o.img, so a failed run must stop the test here; otherwise the
    // comparison below would read the previous row's file.
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes img;
    ASSERT_TRUE(read_file(d.path("o.img"), img, err));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[0x300])),
              "Ovrin 0.1.0 (" + c.who + ") Tue Nov 14 22:13:20 UTC 2023");
  }
  // The shell receives a backslash and a t, which printf turns into a real tab. The double quotes
  // keep the shell from splitting the value there.
  const CliResult r = run_mkimage(args, "1700000000", "OVRIN_BUILD_HOST=\"$(printf 'a\\tb')\"");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("OVRIN_BUILD_HOST \"a\tb\" holds a character that is not printable ASCII"), std::string::npos)
      << r.err;
}

// Single faults in an otherwise good image, each named by `check`.
TEST(Check, NamesEachSingleFault) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const uint64_t sp = b.facts.setup_part;
  // Makes the stored CRC match the damaged bytes, so that the row's own fault is reported without
  // a CRC failure beside it.
  auto fix_crc = [](Bytes& f) { put32(&f[f.size() - 4], image_crc(f.data(), f.size() - 4)); };
  struct Fault {
    const char* what;
    // A plain function pointer, so the lambdas in the rows cannot capture anything; the setup
    // part's size reaches them as the second argument.
    void (*apply)(Bytes&, uint64_t setup_part);
    bool keep_crc;  // leave the stored CRC as it was
    const char* failure;
  };
  const Fault faults[] = {
      {"stored CRC wrong", [](Bytes& f, uint64_t) { f[f.size() - 1] ^= 1; }, true, "CRC-32 register"},
      {"byte changed, CRC not updated", [](Bytes& f, uint64_t) { f[0x280] ^= 0x40; }, true, "CRC-32 register"},
      {"syssize wrong", [](Bytes& f, uint64_t) { put32(&f[0x1f4], get32(&f[0x1f4]) + 1); }, false, "syssize * 16"},
      {"init_size wrong", [](Bytes& f, uint64_t) { put32(&f[0x260], get32(&f[0x260]) + 0x1000); }, false,
       "PE SizeOfImage = init_size"},
      {"no MZ", [](Bytes& f, uint64_t) { f[0] = 'X'; }, false, "\"MZ\" at 0"},
      {"no boot flag", [](Bytes& f, uint64_t) { f[0x1fe] = 0; }, false, "header boot_flag"},
      {"old protocol version", [](Bytes& f, uint64_t) { put16(&f[0x206], 0x20c); }, false, "header version"},
      {"entry point off", [](Bytes& f, uint64_t) { put32(&f[0x9a + 16], 0x4000); }, false, "AddressOfEntryPoint"},
      {"section renamed", [](Bytes& f, uint64_t) { f[0x13a + 80 + 1] = 'T'; }, false, "section 2 (.text) name"},
      {"section name with an escape byte", [](Bytes& f, uint64_t) { f[0x13a + 80 + 1] = 0x1b; }, false,
       "section 2 (.text) name: \".\\x1bext\""},
      {"data directory set", [](Bytes& f, uint64_t) { f[0x9a + 112 + 40] = 1; }, false, "data directories"},
      {"payload_length past the part", [](Bytes& f, uint64_t) { put32(&f[0x24c], 0x100000); }, false,
       "payload within the protected-mode part"},
      {"gzip flags", [](Bytes& f, uint64_t sp) { f[sp + 0x3b4 + 3] = 8; }, false, "gzip header"},
      {"ISIZE wrong", [](Bytes& f, uint64_t sp) {
         // A gzip member ends with the length of its uncompressed data, so end - 4 is that word.
         // Raising it by 4 contradicts what actually inflates.
         const uint64_t end = sp + 0x3b4 + get32(&f[0x24c]);
         put32(&f[end - 4], get32(&f[end - 4]) + 4);
       }, false, "payload inflates"},
      {"signature gone", [](Bytes& f, uint64_t) { put32(&f[0x5fc], 0); }, false, "setup signature 55 aa 5a 5a"},
      {".reloc block", [](Bytes& f, uint64_t sp) { put32(&f[sp - 0x20 + 4], 12); }, false, ".reloc block size"},
      {"version string unterminated", [](Bytes& f, uint64_t) { std::memset(&f[0x300], 'x', 0x2fc); }, false,
       "version string NUL-terminated"},
      {"kernel_version outside", [](Bytes& f, uint64_t) { put16(&f[0x20e], 0); }, false, "kernel_version points"},
      {"version string with control bytes", [](Bytes& f, uint64_t) {
         // sizeof includes the array's NUL, which ends the string before the remains of the old
         // text. The backslash is expected back as an escape too, since a bare one could be
         // mistaken for the start of another escape.
         const char text[] = "Ovrin\x1b[2J\r\xff\\";
         std::memcpy(&f[0x300], text, sizeof text);
       }, false, "version string starts with \"Ovrin 0.1.0 (\": \"Ovrin\\x1b[2J\\x0d\\xff\\x5c\" at 0x300"},
      {"kernel_version a few bytes on", [](Bytes& f, uint64_t) { put16(&f[0x20e], get16(&f[0x20e]) + 3); }, false,
       "version string starts with \"Ovrin 0.1.0 (\""},
      {"kernel_version a few bytes back", [](Bytes& f, uint64_t) { put16(&f[0x20e], get16(&f[0x20e]) - 2); }, false,
       "version string"},
      {"heap_end_ptr inside the setup data", [](Bytes& f, uint64_t) { put16(&f[0x224], 0x600); }, false,
       "heap_end_ptr lies past the setup data and its boot-parameters page: 0x600"},
      {"heap_end_ptr leaves no stack room", [](Bytes& f, uint64_t) { put16(&f[0x224], 0x7800); }, false,
       "heap_end_ptr leaves the setup stack room below setup_move_size"},
      {"init_size short of the image's memory, PE fields to match", [](Bytes& f, uint64_t) {
         // Lowers init_size by three pages and carries the change into the three PE fields derived
         // from it, so the relations among them still hold. What is left to fail is the memory
         // end, which now falls inside the 0x6000 bytes reserved for the page tables.
         const uint32_t init = get32(&f[0x260]) - 0x3000, bss = init - uint32_t(f.size());
         put32(&f[0x260], init);
         put32(&f[0x9a + 56], init);             // SizeOfImage
         put32(&f[0x9a + 12], bss);              // SizeOfUninitializedData
         put32(&f[0x13a + 3 * 40 + 8], bss);     // .bss VirtualSize
       }, false, "init_size - copy offset (the image's memory end) holds the part"},
      {"init_size not ending on a page", [](Bytes& f, uint64_t) {
         // Eight bytes more keep the memory large enough but take its end off the page boundary,
         // which tests that rule apart from the size rule in the row above.
         const uint32_t init = get32(&f[0x260]) + 8, bss = init - uint32_t(f.size());
         put32(&f[0x260], init);
         put32(&f[0x9a + 56], init);
         put32(&f[0x9a + 12], bss);
         put32(&f[0x13a + 3 * 40 + 8], bss);
       }, false, "init_size - copy offset"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    Bytes f = b.image;
    fault.apply(f, sp);
    if (!fault.keep_crc) fix_crc(f);
    const CheckReport r = check_image(f);
    ASSERT_FALSE(r.ok());
    bool named = false;
    std::string all;
    for (const auto& line : r.failures) {
      named |= line.find(fault.failure) != std::string::npos;
      all += line + "\n";
      // Failure lines quote bytes of the image, which could otherwise carry terminal control
      // sequences into a log. The two bounds reject 0xff whether char is signed, where it is
      // negative, or unsigned, where it is above 0x7e.
      EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
          << "raw bytes in: " << line;
    }
    EXPECT_TRUE(named) << all;
  }
}

// `check` reads the kernel inside the payload with the same reader: a
// kernel it cannot read is a failing relation, not a crash.
TEST(Check, NamesAPayloadKernelItCannotRead) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  // An ELF header with two section headers: section 0 holds a huge offset
  // and e_shstrndx is 0.
  Bytes elf(64 + 2 * 64, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put16(&elf[16], 2);
  put16(&elf[18], 62);
  // Puts the section table right behind the 64-byte ELF header, so both of its entries lie inside
  // the buffer and the reader gets as far as looking at section 0.
  put64(&elf[0x28], 64);
  put16(&elf[0x3a], 64);
  put16(&elf[0x3c], 2);
  // This is the sh_offset of section 0, a header that ELF wants all zero. The value lies far past
  // the buffer, so using it unchecked would read out of bounds.
  put64(&elf[64 + 0x18], 0x7fffffffffff0000);
  elf.resize(elf.size() + 12, 0);  // three empty relocation lists
  Bytes gz;
  std::string err;
  ASSERT_TRUE(gzip_member(elf, 0, gz, err)) << err;
  Bytes f = b.image;
  // The replacement is copied over the old payload in place, so it must not be longer. Old bytes
  // behind it stay in the file but fall outside the new payload_length.
  ASSERT_LE(gz.size(), get32(&f[0x24c]));
  std::copy(gz.begin(), gz.end(), f.begin() + b.facts.setup_part + 0x3b4);
  put32(&f[0x24c], uint32_t(gz.size()));
  put32(&f[f.size() - 4], image_crc(f.data(), f.size() - 4));
  const CheckReport r = check_image(f);
  std::string all;
  for (const auto& line : r.failures) all += line + "\n";
  EXPECT_NE(all.find("payload starts with an ELF64 kernel: kernel: section 0 is not the null section"),
            std::string::npos)
      << all;
}

// Faults of the EFI stub's link table in a finished file, each named.
TEST(Check, NamesLinkTableFaults) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const uint64_t sp = b.facts.setup_part;
  // File offset of the 13-field record. Its fields run from image_handle at 0 to con_out at 0x50,
  // call_thunk at 0x58 and firmware_is64 at 0x60; efi_entry_context is the 8-byte word just
  // before, at rec - 8.
  const uint64_t rec = sp + pm_link_table(b.payload.gz.size()).record;
  struct Fault {
    const char* what;
    size_t at;
    unsigned width;
    uint64_t value;
    const char* failure;
  };
  // Displacements of the two leaq instructions, each behind three instruction bytes. The entries
  // lie 0x180 apart and name one record, so in the good image rel_pe = rel_ho + 0x180.
  const uint32_t rel_pe = get32(&b.image[sp + 0x213]), rel_ho = get32(&b.image[sp + 0x393]);
  const Fault faults[] = {
      {"PE entry opens with another instruction", sp + 0x210, 1, 0x90, "pe_image_entry opens with leaq"},
      {"hand-over entry opens with another instruction", sp + 0x391, 1, 0x89, "efi_handover_entry opens with leaq"},
      {"hand-over entry names another record", sp + 0x393, 4, rel_ho + 8, "efi_handover_entry names the record"},
      {"record outside the file", sp + 0x213, 4, rel_pe + 0x100000, "efi_handover_entry names the record"},
      {"both name a record outside the file", sp + 0x213, 4, rel_pe + 0x100000, nullptr},
      {"efi_entry_context set", rec - 8, 8, 0x1234, "efi_entry_context zero"},
      {"image_handle set", rec, 8, 0x1234, "fields image_handle to con_out zero"},
      {"con_out set", rec + 0x50, 8, 1, "fields image_handle to con_out zero"},
      {"call_thunk zero", rec + 0x58, 8, 0, "call_thunk is an image offset in the code"},
      {"call_thunk into the payload", rec + 0x58, 8, 0x3b4, "call_thunk is an image offset in the code"},
      {"call_thunk into the table", rec + 0x58, 8, rec - sp, "call_thunk is an image offset in the code"},
      {"firmware_is64 clear", rec + 0x60, 8, 0, "efi_call_context.firmware_is64"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    Bytes f = b.image;
    // Stores the value low byte first in as many bytes as the field is wide: 1 for an instruction
    // byte, 4 for a displacement, 8 for a slot.
    for (unsigned i = 0; i < fault.width; ++i) f[fault.at + i] = uint8_t(fault.value >> (8 * i));
    const char* failure = fault.failure;
    if (!failure) {  // the same displacement in both entries
      // With both displacements moved by 0x100000 the entries still agree and the record stays
      // 8-aligned, so what fails is its place in the file.
      put32(&f[sp + 0x393], rel_ho + 0x100000);
      failure = "efi_call_context lies 8-aligned in the file after the payload";
    }
    put32(&f[f.size() - 4], image_crc(f.data(), f.size() - 4));
    const CheckReport r = check_image(f);
    std::string all;
    for (const auto& line : r.failures) all += line + "\n";
    EXPECT_NE(all.find(failure), std::string::npos) << all;
  }
}

// Puts `gz` into b's image in place of its payload, with payload_length and
// the CRC to match. It may be longer than the payload by as much as the
// alignment padding and the 0x20 filler bytes that follow it (the thunk
// that `check` wants after the payload lies there).
// The built image's payload, inflated.
bool inflated_payload(const Built& b, Bytes& inflated, std::string& err) {
  const uint64_t at = b.facts.setup_part + 0x3b4, len = b.payload.gz.size();
  return gunzip_member(Bytes(b.image.begin() + at, b.image.begin() + at + len), inflated, err);
}

Bytes with_payload(const Built& b, const Bytes& gz) {
  const uint64_t at = b.facts.setup_part + 0x3b4;
  // For a 1000-byte payload this is 1952 + 32 - 948 = 1036, so a replacement may be 36 bytes
  // longer before it reaches the thunk.
  const uint64_t room = align_up(0x3b4 + b.payload.gz.size(), 16) + 0x20 - 0x3b4;
  // GoogleTest's fatal assertions need a void function, so this one only records the failure. The
  // early return below is what keeps a payload that is too long from overwriting the thunk.
  EXPECT_LE(gz.size(), room) << "the payload does not fit its place";
  Bytes f = b.image;
  if (gz.size() > room) return f;
  // Clears the whole place first, so that a shorter payload leaves no tail of the old one behind
  // it.
  std::memset(&f[at], 0, room);
  std::memcpy(&f[at], gz.data(), gz.size());
  put32(&f[0x24c], uint32_t(gz.size()));
  put32(&f[f.size() - 4], image_crc(f.data(), f.size() - 4));
  return f;
}

// Every failure of `check` on f, one per line.
std::string failures_of(const Bytes& f) {
  std::string all;
  for (const auto& line : check_image(f).failures) all += line + "\n";
  return all;
}

// Lists in which two entries name one field, or fields that share bytes:
// the boot would move those bytes twice.
TEST(Check, ListEntriesThatShareAField) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  std::string err;
  Bytes inflated;
  ASSERT_TRUE(inflated_payload(b, inflated, err)) << err;
  // The lists end the inflated payload, so its length less theirs is the length of the ELF bytes
  // in front, which each row reuses unchanged.
  const uint64_t elf_len = inflated.size() - encode_lists(b.payload.lists).size();
  // List entries hold the low 32 bits of an address: 0xffffffff81001010 appears in them as
  // 0x81001010.
  const uint32_t t = uint32_t(kText), d = uint32_t(kData);
  // The fixture's lists: 32-bit {t+0x10, d+0x10}, inverse {t+0x20, t+0x34}, 64-bit {d+0x08}.
  ASSERT_EQ(b.payload.lists.r64, (std::vector<uint32_t>{d + 0x08}));
  // Each row gives its lists in the order 32-bit, inverse 32-bit, 64-bit. A 64-bit field at 0x0c
  // covers 0x0c to 0x13 and so meets the 32-bit one at 0x10; those at 0x18 and 0x1c share 0x1c to
  // 0x1f. The offsets stay within the segments' file bytes, 0x100 and 0x40, so the rule about
  // fields outside the kernel is not what fails.
  const struct {
    const char* what;
    RelocLists lists;
    const char* failure;
  } cases[] = {
      {"the same field twice in one list", {{t + 0x10, d + 0x10}, {t + 0x20, t + 0x20}, {d + 0x08}},
       "inverse 32-bit list entry 0x81000020 and inverse 32-bit list entry 0x81000020 name the same field"},
      {"one field in two lists", {{t + 0x20, d + 0x10}, {t + 0x20, t + 0x34}, {d + 0x08}},
       "32-bit list entry 0x81000020 and inverse 32-bit list entry 0x81000020 name the same field"},
      {"a 32-bit field inside a 64-bit one", {{t + 0x10, d + 0x0c}, {t + 0x20, t + 0x34}, {d + 0x08}},
       "64-bit list entry 0x81001008 and 32-bit list entry 0x8100100c name overlapping fields"},
      {"a 64-bit field running into a 32-bit one", {{t + 0x10, d + 0x10}, {t + 0x20, t + 0x34}, {d + 0x0c}},
       "64-bit list entry 0x8100100c and 32-bit list entry 0x81001010 name overlapping fields"},
      {"64-bit fields 4 bytes apart, one list", {{t + 0x10}, {t + 0x20, t + 0x34}, {d + 0x18, d + 0x1c}},
       "64-bit list entry 0x81001018 and 64-bit list entry 0x8100101c name overlapping fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes payload(inflated.begin(), inflated.begin() + elf_len);
    const Bytes lists = encode_lists(c.lists);
    payload.insert(payload.end(), lists.begin(), lists.end());
    Bytes gz;
    ASSERT_TRUE(gzip_member(payload, uint32_t(kEpoch), gz, err)) << err;
    const std::string all = failures_of(with_payload(b, gz));
    EXPECT_NE(all.find(std::string("relocation entries name disjoint fields: ") + c.failure), std::string::npos)
        << all;
  }
}

// A payload whose relocation lists name a field the decompressor does not
// place: the data segment is cut to 8 bytes in the kernel's program header,
// so the 32-bit entry at +0x10 and the 64-bit one at +0x08 lie beyond it.
TEST(Check, ListEntryOutsideThePlacedKernel) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  std::string err;
  Bytes inflated;
  ASSERT_TRUE(inflated_payload(b, inflated, err)) << err;
  // 64 bytes of ELF header, 56 of program header 0, then 0x20 to the field: offset 152.
  const uint64_t filesz_field = 64 + 56 + 0x20;  // p_filesz of program header 1
  // Confirms the hand-computed offset before the write, since 0x40 is the file size the fixture
  // gives its data segment.
  ASSERT_EQ(get64(&inflated[filesz_field]), 0x40u);
  Bytes gz;
  // The segment's memory size stays 0x2000, so the entries still fall inside its memory. They are
  // reported because the bytes taken from the file are what counts as placed.
  put64(&inflated[filesz_field], 8);
  ASSERT_TRUE(gzip_member(inflated, uint32_t(kEpoch), gz, err)) << err;
  const std::string all = failures_of(with_payload(b, gz));
  EXPECT_NE(all.find("relocation entries name fields of the placed kernel: 32-bit list entry 0x81001010 names a "
                     "field outside the placed kernel"), std::string::npos) << all;
}

TEST(Check, GoodImageReportsItsLists) {
  const Built b = build();
  ASSERT_EQ(b.err, "");
  const CheckReport r = check_image(b.image);
  ASSERT_TRUE(r.ok());
  // A floor on the number of relations looked at, since an image could also pass because many of
  // them were skipped.
  EXPECT_GT(r.checked, 80u);
  ElfFile k;
  std::string err;
  ASSERT_TRUE(k.parse(b.kernel, "kernel.elf", true, err)) << err;
  // The payload carries the bytes boot_elf_bytes returns for the kernel, so the reported length is
  // compared with those and not with the size of kernel.elf.
  EXPECT_EQ(r.elf_length, boot_elf_bytes(k, b.kernel).size());
  EXPECT_EQ(r.lists.r32, b.payload.lists.r32);
  EXPECT_EQ(r.lists.inv32, b.payload.lists.inv32);
  EXPECT_EQ(r.lists.r64, b.payload.lists.r64);
}

}  // namespace
}  // namespace mkimage::test
