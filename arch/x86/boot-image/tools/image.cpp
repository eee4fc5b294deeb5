/*
 * Joins a 32-bit setup program and a 64-bit protected-mode part, which carries the compressed
 * kernel, into one bootable file that is also a PE/COFF image. The inputs are checked against each
 * other first, then the sizes are derived, and only then are bytes laid out and the header fields
 * patched over them. The CRC goes in last, because it covers every other byte, and the finished
 * image must pass check_image. The steps report by string: empty means success, anything else is
 * the reason for the refusal. The version text is built from a builder name and a time that the
 * caller supplies, so the same inputs give the same text.
 */
#include "image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <unistd.h>

#include "check.h"
#include "crc32.h"
#include "efi-stub/efi_context_layout.h"
#include "elf_file.h"
#include "image_layout.h"
#include "payload.h"
#include "setup/setup_layout.h"

namespace mkimage {

namespace {

// Bytes from address 0 that a linked part may fill (its file bytes).
constexpr uint64_t kMaxPartBytes = 0x10000000;

struct SymbolWant {
  const char* name;
  uint64_t* value;
};

// Stops at the first missing symbol and leaves the values after it unset, so a caller must return
// on a non-empty result before it uses any of them.
std::string read_symbols(const ElfFile& f, std::initializer_list<SymbolWant> wants) {
  for (const auto& w : wants) {
    auto v = f.symbol(w.name);
    if (!v) return f.name() + ": symbol " + w.name + " is missing";
    *w.value = *v;
  }
  return "";
}

// The file bytes of a program linked at 0, from address 0 up to `end`. File
// bytes at or past `end` must be zero (they would be lost); `what` names the
// limit in the refusal.
std::string program_bytes(const ElfFile& f, const Bytes& file, uint64_t end, const std::string& what,
                          Bytes& out) {
  // This pass runs before any copying. With address and size both at most 0x10000000, vaddr + k
  // below stays under 0x20000000 and cannot wrap.
  for (size_t i = 0; i < f.segments().size(); ++i) {
    const ElfSegment& s = f.segments()[i];
    if (s.type == kPtLoad && s.filesz != 0 && (s.vaddr > kMaxPartBytes || s.filesz > kMaxPartBytes))
      return f.name() + ": segment " + std::to_string(i) + " at " + hex(s.vaddr) + " is not linked near 0";
  }
  // The limit comes from a symbol in the input, so it is bounded before it sets the size of the
  // buffer.
  if (end > kMaxPartBytes)
    return f.name() + ": " + what + " " + hex(end) + " lies past the " + hex(kMaxPartBytes) +
           " bytes a part of the image may have";
  // Zero fill gives gaps between segments, and memory without file bytes, the value a loader would
  // give them.
  out.assign(end, 0);
  for (size_t i = 0; i < f.segments().size(); ++i) {
    const ElfSegment& s = f.segments()[i];
    if (s.type != kPtLoad || s.filesz == 0) continue;
    // The parse checked every segment's file range, so the read stays inside the file. With end
    // 0x3000, a segment of 0x20 bytes at 0x2ff0 has its first 0x10 bytes copied, and its other
    // 0x10 must be zero.
    for (uint64_t k = 0; k < s.filesz; ++k) {
      const uint64_t at = s.vaddr + k;
      const uint8_t b = file[s.offset + k];
      if (at < end) {
        out[at] = b;
      } else if (b != 0) {
        return f.name() + ": code or data at " + hex(at) + " lies past " + what + " " + hex(end);
      }
    }
  }
  return "";
}

// The highest end of a program's loaded memory, or nullopt when a segment's
// address and size wrap.
std::optional<uint64_t> memory_end(const ElfFile& f) {
  // Uses memsz, not filesz, so zero-filled memory counts too. A program without loadable segments
  // ends at 0.
  uint64_t end = 0;
  for (const ElfSegment& s : f.segments()) {
    if (s.type != kPtLoad) continue;
    if (s.vaddr > UINT64_MAX - s.memsz) return std::nullopt;
    end = std::max(end, s.vaddr + s.memsz);
  }
  return end;
}

// The part is linked at 0 but runs wherever it is loaded, so a field holding a link-time address
// would be wrong there. PC-relative kinds stay right when the whole part moves and are not listed.
constexpr uint32_t kAbsoluteKinds[] = {1, 10, 11, 12, 14};  // 64, 32, 32S, 16, 8

constexpr uint32_t kRelocAbs64 = 1;  // R_X86_64_64

// One relocation inside the link table: a whole 8-byte slot of R_X86_64_64
// against a symbol of the image, holding that symbol + addend, an image
// offset (the entry code adds the run-time base once). The slot is written
// with the value the builder computed. "" or what is wrong.
std::string link_table_slot(const ElfReloc& r, uint64_t table, uint64_t table_end, uint64_t mem_end, Bytes& pm) {
  if (r.type != kRelocAbs64) return "the table holds only 64-bit absolute slots (R_X86_64_64)";
  // The caller has already placed r.location inside the table, so the subtraction cannot wrap. For
  // a table at 0x1000-0x1060 the last slot that passes is 0x1058; 0x105c fails because 0x5c is no
  // multiple of 8.
  if ((r.location - table) % 8 != 0 || r.location + 8 > table_end)
    return "not an 8-byte slot of the table " + hex(table) + "-" + hex(table_end);
  if (!r.symbol || r.symbol->shndx == kShnUndef || r.symbol->shndx == kShnAbs)
    return "its target is no symbol of the image";
  // Unsigned addition handles negative addends: 0x500 with -8 gives 0x4f8. A sum below zero wraps
  // to a huge value and is caught by the mem_end test.
  const uint64_t want = r.symbol->value + uint64_t(r.addend);
  const std::string target = r.symbol->name.empty() ? "its target" : shown(r.symbol->name);
  if (want >= mem_end)
    return target + " + " + std::to_string(r.addend) + " = " + hex(want) + " lies outside the image (0-" +
           hex(mem_end) + ")";
  // The linker has already stored a value here, and --emit-relocs keeps the record beside it. A
  // difference means that the bytes and the record do not describe the same link.
  const uint64_t got = get64(&pm[r.location]);
  if (got != want)
    return "the slot holds " + hex(got) + ", not the image offset " + hex(want) + " of " + target;
  put64(&pm[r.location], want);
  return "";
}

// Clearing the entry first pads the name with zeros and leaves the relocation and line-number
// fields empty. The PE name field has 8 bytes, so a longer name would run into the sizes.
void put_section(uint8_t* e, const char* name, uint32_t vsize, uint32_t vaddr, uint32_t raw_size,
                 uint32_t raw_ptr, uint32_t flags) {
  std::memset(e, 0, kSectionEntrySize);
  std::memcpy(e + sect::kName, name, std::strlen(name));
  put32(e + sect::kVirtualSize, vsize);
  put32(e + sect::kVirtualAddress, vaddr);
  put32(e + sect::kSizeOfRawData, raw_size);
  put32(e + sect::kPointerToRawData, raw_ptr);
  put32(e + sect::kCharacteristics, flags);
}

}  // namespace

// Only the builder's name is shortened when the text is too long, so the release and the date stay
// whole. The date is in UTC, so the machine's time zone does not change the image. The release and
// date must fit kVersionStringMax by themselves, as room is an unsigned difference.
std::string version_string(const std::string& builder, uint64_t seconds) {
  char date[64];
  time_t t = time_t(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S UTC %Y", &tm);
  const std::string head = std::string(kOvrinRelease) + " (";
  const std::string tail = std::string(") ") + date;
  std::string who = builder;
  const size_t room = kVersionStringMax - head.size() - tail.size();
  if (who.size() > room) who.resize(room);
  return head + who + tail;
}

// The environment settings take precedence over the machine's own names, which lets builds on
// different machines carry the same identity. Only the settings are checked for printable ASCII;
// who is written only on success.
bool builder_identity(std::string& who, std::string& err) {
  // One setting of the two; empty or unset means this machine's own name.
  auto setting = [&](const char* var, std::string& value) {
    const char* e = std::getenv(var);
    if (!e || !*e) return true;
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they are
    // below 0x20, as positive ones above 0x7e.
    for (const char* p = e; *p; ++p)
      if (*p < 0x20 || *p > 0x7e) {
        err = std::string(var) + " \"" + e + "\" holds a character that is not printable ASCII";
        return false;
      }
    value = e;
    return true;
  };
  std::string user, host;
  if (!setting(kBuildUserVar, user) || !setting(kBuildHostVar, host)) return false;
  if (user.empty()) {
    // A user id without a password entry, as is common in containers, gives a null result and ends
    // up as "unknown".
    if (const passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    if (user.empty()) user = "unknown";
  }
  if (host.empty()) {
    // gethostname need not write a NUL when it cuts a long name. The zeroed last byte, which it is
    // not told about, ends the string in that case.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::strcpy(name, "localhost");
    host = name;
  }
  who = user + "@" + host;
  return true;
}

// Returns "" on success. Refusals before the layout step leave out untouched; a later one leaves
// the rejected image in it, so out counts only with an empty result. The optional facts are filled
// in at the very end.
std::string build_image(const ImageInputs& in, Bytes& out, ImageFacts* facts) {
  std::string err;

  // ---- the setup program ------------------------------------------------
  ElfFile setup;
  if (!setup.parse(*in.setup, in.setup_name, false, err)) return err;
  if (setup.machine() != kElfMachine386)
    return in.setup_name + ": machine " + hex(setup.machine()) + " is not i386";
  uint64_t s_hdr, s_entry, s_version, s_sig, s_data_end, s_end;
  if (auto e = read_symbols(setup, {{"hdr", &s_hdr}, {"setup_entry", &s_entry},
                                    {"kernel_version_string", &s_version}, {"setup_signature", &s_sig},
                                    {"_setup_data_end", &s_data_end}, {"_setup_end", &s_end}});
      !e.empty())
    return e;
  // Boot loaders find the header by its fixed file offset, not by symbol, so a setup program
  // linked differently could not be read by them.
  if (s_hdr != SETUP_HEADER_OFFSET)
    return in.setup_name + ": hdr lies at " + hex(s_hdr) + ", not at " + hex(SETUP_HEADER_OFFSET);
  if (s_entry != SETUP_HEADER_END)
    return in.setup_name + ": setup_entry lies at " + hex(s_entry) + ", not at " + hex(SETUP_HEADER_END);
  // The program with its stack must fit the setup area below setup_move_size;
  // this bounds every offset below.
  if (s_end > kSetupAreaSize - SETUP_STACK_SIZE)
    return in.setup_name + ": the setup program ends at " + hex(s_end) + " (_setup_end); with its " +
           hex(SETUP_STACK_SIZE) + "-byte stack it must end by " + hex(kSetupAreaSize - SETUP_STACK_SIZE);
  // This bounds _setup_data_end, and the next test ties setup_signature to it. Together they keep
  // the four signature bytes inside sbytes, which is exactly _setup_data_end long.
  if (s_data_end > s_end || s_data_end < SETUP_HEADER_END + 4)
    return in.setup_name + ": _setup_data_end " + hex(s_data_end) + " does not lie between the header's end " +
           hex(SETUP_HEADER_END) + " and _setup_end " + hex(s_end);
  if (s_data_end != s_sig + 4)
    return in.setup_name + ": code or data reach past the setup signature: _setup_data_end is " +
           hex(s_data_end) + ", setup_signature + 4 is " + hex(s_sig + 4);
  if (s_sig < SETUP_HEADER_END)
    return in.setup_name + ": setup_signature at " + hex(s_sig) + " lies inside the header";
  Bytes sbytes;
  if (auto e = program_bytes(setup, *in.setup, s_data_end, "the setup signature's end", sbytes); !e.empty())
    return e;
  if (get32(&sbytes[s_sig]) != SETUP_SIGNATURE)
    return in.setup_name + ": the setup signature at " + hex(s_sig) + " reads " + hex(get32(&sbytes[s_sig])) +
           ", not " + hex(SETUP_SIGNATURE);
  if (get16(&sbytes[HDR_OFFSET(heap_end_ptr)]) != s_end)
    return in.setup_name + ": heap_end_ptr in the header reads " + hex(get16(&sbytes[HDR_OFFSET(heap_end_ptr)])) +
           ", not the program's end " + hex(s_end) + " (_setup_end)";
  // The order matters: s_version > s_sig is ruled out before the subtraction, which would
  // otherwise wrap and look like ample room.
  if (s_version < SETUP_HEADER_END || s_version > s_sig || s_sig - s_version < kVersionBufferSize)
    return in.setup_name + ": kernel_version_string at " + hex(s_version) +
           " does not hold 87 bytes between the header and the signature";
  // The PE headers are written over this area later, so anything that the setup program had linked
  // there would be lost.
  for (uint32_t i = kPeSignatureOffset; i < kPeFaceEnd; ++i)
    if (sbytes[i] != 0)
      return in.setup_name + ": byte " + hex(i) + " of the PE header area (" + hex(kPeSignatureOffset) + "-" +
             hex(kPeFaceEnd - 1) + ") is " + hex(sbytes[i]) + ", not left zero";
  // Room for the .reloc block is added before rounding up, so the block at the end of the setup
  // part cannot overlap the program. One is taken off because setup_sects does not count the first
  // sector. With 512-byte sectors, a sum of 0x3001 rounds up to 25 sectors and gives 24.
  const uint64_t sects = std::max<uint64_t>(kMinSetupSects, (s_data_end + kRelocBlockSize + SECTOR_SIZE - 1) /
                                                                SECTOR_SIZE - 1);
  // setup_sects is a single byte in the header.
  if (sects > 0xff) return in.setup_name + ": the setup program needs " + std::to_string(sects) + " sectors";
  const uint64_t setup_part = (sects + 1) * SECTOR_SIZE;

  // ---- the protected-mode part -------------------------------------------
  ElfFile pm;
  if (!pm.parse(*in.pm, in.pm_name, true, err)) return err;
  if (pm.machine() != kElfMachineX86_64) return in.pm_name + ": machine " + hex(pm.machine()) + " is not x86-64";
  uint64_t p_b32, p_b64, p_pe, p_stub, p_body, p_hand, p_pay, p_pay_end, p_after, p_copy_end, p_zero_end,
      p_pt, p_mem_end, p_got, p_got_end, p_lt, p_lt_end, p_entry_ctx, p_call_ctx;
  if (auto e = read_symbols(pm, {{"boot32_entry", &p_b32}, {"boot64_entry", &p_b64},
                                 {"pe_image_entry", &p_pe}, {"efi_stub_enter", &p_stub},
                                 {"boot64_body", &p_body}, {"efi_handover_entry", &p_hand},
                                 {"payload_start", &p_pay}, {"payload_end", &p_pay_end},
                                 {"boot64_after_copy", &p_after}, {"_copy_end", &p_copy_end},
                                 {"_zero_end", &p_zero_end}, {"boot_page_tables", &p_pt},
                                 {"_image_mem_end", &p_mem_end}, {"boot_got", &p_got},
                                 {"boot_got_end", &p_got_end}, {"boot_link_table", &p_lt},
                                 {"boot_link_table_end", &p_lt_end}, {"efi_entry_context", &p_entry_ctx},
                                 {"efi_call_context", &p_call_ctx}});
      !e.empty())
    return e;
  // These places are reached by number. The boot protocol, for one, enters 32-bit code at the
  // start of the part and 64-bit code 0x200 bytes in. The payload's place is also used as a
  // constant in the in-place test below, so the symbol has to agree with it.
  const struct {
    const char* name;
    uint64_t got, want;
  } fixed[] = {{"boot32_entry", p_b32, 0x000},        {"boot64_entry", p_b64, 0x200},
               {"pe_image_entry", p_pe, kPeImageEntry}, {"efi_stub_enter", p_stub, 0x260},
               {"boot64_body", p_body, 0x2a0},        {"efi_handover_entry", p_hand, 0x390},
               {"payload_start", p_pay, kPayloadImageOffset}};
  for (const auto& f : fixed)
    if (f.got != f.want)
      return in.pm_name + ": " + f.name + " lies at " + hex(f.got) + ", not at " + hex(f.want);
  if (p_pay_end > p_after)
    return in.pm_name + ": payload_end " + hex(p_pay_end) + " lies past boot64_after_copy " + hex(p_after);
  if (p_pay_end <= p_pay) return in.pm_name + ": the payload is empty";
  // init_size = copy offset + _image_mem_end is a 32-bit field, and nothing
  // of the part lies beyond _image_mem_end, the page tables' end.
  const std::optional<uint64_t> pm_mem = memory_end(pm);
  // Bounding _image_mem_end here also keeps the limit in the later init_size message from going
  // below zero.
  if (p_mem_end > 0xffffffffu || !pm_mem || *pm_mem > p_mem_end)
    return in.pm_name + ": _image_mem_end " + hex(p_mem_end) + " must lie at or past the part's memory end " +
           (pm_mem ? hex(*pm_mem) : std::string("(a segment wraps)")) + " and below 4 GiB (init_size is 32-bit)";
  // p_pt <= p_mem_end stands before the subtraction so that it cannot wrap. The strict first
  // comparison puts boot64_after_copy inside the bytes that are kept, and with it the payload,
  // which ends no later.
  if (!(p_after < p_copy_end && p_copy_end % 8 == 0 && p_copy_end <= p_zero_end && p_zero_end <= p_pt &&
        p_pt % kPageSize == 0 && p_pt <= p_mem_end && p_mem_end - p_pt == kPageTableAreaSize &&
        p_got <= p_got_end && p_got_end <= p_copy_end))
    return in.pm_name + ": layout symbols out of order: boot64_after_copy " + hex(p_after) + ", _copy_end " +
           hex(p_copy_end) + ", _zero_end " + hex(p_zero_end) + ", boot_page_tables " + hex(p_pt) +
           ", _image_mem_end " + hex(p_mem_end) + ", boot_got " + hex(p_got) + "-" + hex(p_got_end);
  if (!(p_got_end <= p_lt && p_lt % 8 == 0 && p_lt <= p_lt_end && p_lt_end <= p_copy_end))
    return in.pm_name + ": the link table " + hex(p_lt) + "-" + hex(p_lt_end) +
           " is not an 8-aligned run between the global offset table's end " + hex(p_got_end) + " and _copy_end " +
           hex(p_copy_end);
  // The two records must fill the table without a gap: one 8-byte slot, then EFI_CTX_SIZE bytes.
  // For a table at 0x9000 the second record starts at 0x9008.
  if (p_entry_ctx != p_lt || p_call_ctx != p_entry_ctx + 8 || p_call_ctx + EFI_CTX_SIZE != p_lt_end)
    return in.pm_name + ": the link table " + hex(p_lt) + "-" + hex(p_lt_end) +
           " does not hold exactly efi_entry_context (" + hex(p_entry_ctx) + ") and efi_call_context (" +
           hex(p_call_ctx) + ", " + hex(EFI_CTX_SIZE) + " bytes)";
  Bytes pbytes;
  if (auto e = program_bytes(pm, *in.pm, p_copy_end, "_copy_end", pbytes); !e.empty()) return e;
  std::vector<ElfReloc> relocs;
  if (!pm.relocations(relocs, err)) return err;
  for (const ElfReloc& r : relocs) {
    const bool absolute =
        std::find(std::begin(kAbsoluteKinds), std::end(kAbsoluteKinds), r.type) != std::end(kAbsoluteKinds);
    const std::string what = x86_64_reloc_name(r.type) + " at " + hex(r.location) + " (section " + shown(r.target->name) + ")";
    // Tested first because the table's own slots are absolute relocations and would be refused by
    // the test below. Any other kind of record inside the table is refused by link_table_slot.
    if (r.location >= p_lt && r.location < p_lt_end) {
      if (auto e = link_table_slot(r, p_lt, p_lt_end, p_mem_end, pbytes); !e.empty())
        return in.pm_name + ": " + what + " in the link table: " + e;
      continue;
    }
    if (absolute && (r.location < p_got || r.location >= p_got_end))
      return in.pm_name + ": absolute relocation " + what + " lies outside the global offset table " + hex(p_got) +
             "-" + hex(p_got_end) + " and the link table " + hex(p_lt) + "-" + hex(p_lt_end);
  }

  // ---- the payload the part carries, against the kernel ------------------
  ElfFile kernel;
  if (!kernel.parse(*in.kernel, in.kernel_name, true, err)) return err;
  if (auto e = check_kernel_layout(kernel); !e.empty()) return e;
  RelocLists lists;
  if (auto e = extract_relocations(kernel, lists); !e.empty()) return e;
  // The payload is made again from the kernel given here: its ELF bytes, then the encoded
  // relocation lists. Comparing the inflated bytes catches a part that was linked with the payload
  // of an older kernel.
  Bytes expected = boot_elf_bytes(kernel, *in.kernel);
  Bytes lb = encode_lists(lists);
  expected.insert(expected.end(), lb.begin(), lb.end());
  // The checks above give p_pay < p_pay_end <= p_after < p_copy_end, and pbytes is p_copy_end
  // long, so the range is inside it and not empty.
  const Bytes gz(pbytes.begin() + p_pay, pbytes.begin() + p_pay_end);
  Bytes inflated;
  if (!gunzip_member(gz, inflated, err))
    return in.pm_name + ": the payload at " + hex(p_pay) + "-" + hex(p_pay_end) + ": " + err;
  if (inflated != expected)
    return in.pm_name + ": its payload is not " + in.kernel_name +
           " with its relocation lists (the payload is stale: rebuild it)";
  const uint64_t run_size = kernel_run_size(kernel);
  const uint64_t copy_offset = copy_offset_for(gz.size(), expected.size(), run_size);
  // The part is moved up by copy_offset, which puts the compressed data kPayloadImageOffset beyond
  // that. The chosen offset is tried on the real data, since output that overtakes unread input
  // would destroy it.
  if (!inflates_in_place(gz, copy_offset + kPayloadImageOffset, expected))
    return in.pm_name + ": the payload does not survive in-place decompression at copy offset " +
           hex(copy_offset);
  // Memory needed from the load address on: the moved part ends at its own memory end plus the
  // offset. An offset of 0x1000000 and an end of 0x90000 give 0x1090000.
  const uint64_t init_size = copy_offset + p_mem_end;
  // Rounded to 16 because syssize counts 16-byte units. With a 4-byte CRC, a _copy_end of 0x8008
  // gives 0x800c, rounded up to 0x8010. The CRC takes the last bytes, after any padding.
  const uint64_t pm_part = align_up(p_copy_end + kCrcSize, 16);
  const uint64_t file_size = setup_part + pm_part;
  if (init_size > 0xffffffffu)
    return in.kernel_name + ": init_size " + hex(init_size) + " (copy offset " + hex(copy_offset) +
           " + _image_mem_end " + hex(p_mem_end) + ") does not fit 32 bits: the copy offset may be at most " +
           hex(0xffffffffu - p_mem_end);
  // Keeps the .bss size below above zero. With init_size already held to 32 bits it also bounds
  // the file size, so the 32-bit casts in the layout lose nothing.
  if (init_size <= file_size)
    return in.pm_name + ": init_size " + hex(init_size) + " does not exceed the file size " + hex(file_size);

  // ---- lay out ------------------------------------------------------------
  out.assign(file_size, 0);
  std::memcpy(out.data(), sbytes.data(), sbytes.size());
  std::memcpy(out.data() + setup_part, pbytes.data(), pbytes.size());
  uint8_t* f = out.data();

  // Patched after the copy, because the setup program's bytes include the header and would
  // overwrite these fields.
  f[HDR_OFFSET(setup_sects)] = uint8_t(sects);
  put32(f + HDR_OFFSET(syssize), uint32_t(pm_part / 16));
  // Counted from the start of the protected-mode part, not of the file, so the setup part is not
  // added.
  put32(f + HDR_OFFSET(payload_offset), uint32_t(p_pay));
  put32(f + HDR_OFFSET(payload_length), uint32_t(gz.size()));
  put32(f + HDR_OFFSET(init_size), uint32_t(init_size));
  // The boot protocol stores this pointer less 0x200: a string at file offset 0x3000 is recorded
  // as 0x2e00.
  put16(f + HDR_OFFSET(kernel_version), uint16_t(s_version - 0x200));

  const std::string version = version_string(in.builder, in.build_seconds);
  // Clears the whole buffer first, so nothing of the linked placeholder is left behind a shorter
  // string.
  std::memset(f + s_version, 0, kVersionBufferSize);
  std::memcpy(f + s_version, version.data(), version.size());

  // PE/COFF face.
  std::memcpy(f + kPeSignatureOffset, "PE\0\0", 4);
  uint8_t* c = f + kCoffHeaderOffset;
  put16(c + coff::kMachine, coff::kMachineAmd64);
  put16(c + coff::kNumberOfSections, kSectionCount);
  put32(c + coff::kNumberOfSymbols, 1);
  put16(c + coff::kSizeOfOptionalHeader, kOptHeaderSize);
  put16(c + coff::kCharacteristics, coff::kImageCharacteristics);
  const uint32_t bss_size = uint32_t(init_size - file_size);
  uint8_t* o = f + kOptHeaderOffset;
  put16(o + opt::kMagic, opt::kMagicPe32Plus);
  o[opt::kMajorLinker] = opt::kLinkerMajor;
  o[opt::kMinorLinker] = opt::kLinkerMinor;
  put32(o + opt::kSizeOfCode, uint32_t(file_size - SECTOR_SIZE));
  put32(o + opt::kSizeOfUninitializedData, bss_size);
  // In this image each byte has the same offset in the file and in memory, so the entry's file
  // offset is its RVA too. A change to the section addresses below would break that.
  put32(o + opt::kAddressOfEntryPoint, uint32_t(setup_part + p_pe));
  put32(o + opt::kBaseOfCode, opt::kBaseOfCodeValue);
  put32(o + opt::kSectionAlignment, opt::kSectionAlignmentValue);
  put32(o + opt::kFileAlignment, opt::kFileAlignmentValue);
  // Firmware reserves this much memory, so the PE path gets the same room that init_size asks of
  // other loaders.
  put32(o + opt::kSizeOfImage, uint32_t(init_size));
  put32(o + opt::kSizeOfHeaders, opt::kSizeOfHeadersValue);
  put16(o + opt::kSubsystem, opt::kSubsystemEfiApplication);
  put32(o + opt::kNumberOfRvaAndSizes, opt::kDataDirectoryCount);
  uint8_t* st = f + kSectionTableOffset;
  // The block takes the last bytes of the setup part, which the sector count left free for it.
  const uint32_t reloc_at = uint32_t(setup_part - kRelocBlockSize);
  // The four sections follow each other without a gap: from the end of the first sector to the
  // .reloc block, on to the end of the setup part, then to the end of the file and at last to
  // init_size. Only .bss has no file bytes.
  put_section(st, ".setup", reloc_at - SECTOR_SIZE, SECTOR_SIZE, reloc_at - SECTOR_SIZE, SECTOR_SIZE, sect::kCode);
  put_section(st + 40, ".reloc", kRelocBlockSize, reloc_at, kRelocBlockSize, reloc_at, sect::kReloc);
  put_section(st + 80, ".text", uint32_t(pm_part), uint32_t(setup_part), uint32_t(pm_part), uint32_t(setup_part),
              sect::kCode);
  put_section(st + 120, ".bss", bss_size, uint32_t(file_size), 0, 0, sect::kBss);

  // PE base-relocation block: one entry that relocates nothing.
  put32(f + reloc_at, reloc_at + kRelocBlockPageBias);
  put32(f + reloc_at + 4, kRelocBlockLength);

  // Last, the CRC of everything before it.
  put32(f + file_size - kCrcSize, image_crc(f, file_size - kCrcSize));

  // Refuse an image that the checker would not pass.
  const CheckReport report = check_image(out);
  // All failures are listed, not just the first, as one wrong size tends to break several
  // relations at once.
  if (!report.ok()) {
    std::string msg = "the laid-out image fails its own check:";
    for (const auto& fl : report.failures) msg += "\n  " + fl;
    return msg;
  }
  // The checker gets this offset from the image bytes, the builder from the symbol, so the two are
  // independent. A record that was not found is reported as 0 and cannot match, since
  // efi_call_context lies at least 8 bytes into the part.
  if (report.efi_record != p_call_ctx)
    return in.pm_name + ": the EFI entries name the record at " + hex(report.efi_record) +
           ", but efi_call_context lies at " + hex(p_call_ctx);
  if (facts) {
    facts->setup_sects = uint32_t(sects);
    facts->setup_part = setup_part;
    facts->pm_part = pm_part;
    facts->file_size = file_size;
    facts->payload_length = gz.size();
    facts->output_len = expected.size();
    facts->run_size = run_size;
    facts->copy_offset = copy_offset;
    facts->init_size = init_size;
    facts->version = version;
  }
  return "";
}

}  // namespace mkimage
