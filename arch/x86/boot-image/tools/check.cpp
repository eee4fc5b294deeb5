/*
 * Checks a finished boot image from its bytes alone, comparing header fields, PE tables, setup
 * data, payload and EFI link table with the build's constants and with one another. check_image
 * walks the file from front to back through a Checker, which counts relations and collects a
 * message for a failed one, so one run can report many faults. Where later reads depend on a
 * relation, its result gates them: a bad file size or setup size ends the run, and a bad payload
 * stage skips the stages nested in it. Offsets come in two kinds, from the start of the file and
 * from the start of the protected-mode part, which differ by setup_part.
 */
#include "check.h"

#include <cstring>

#include "crc32.h"
#include "efi-stub/efi_context_layout.h"
#include "elf_file.h"
#include "image.h"
#include "image_layout.h"
#include "setup/setup_layout.h"

namespace mkimage {

namespace {

// Wraps the image and the report by reference, so both must outlive it. eq and holds return the
// outcome, which lets a caller use a relation as the guard for reads that rely on it. The u8 to
// u64 readers index the image without a length test, so an offset has to be covered by such a
// guard first.
class Checker {
 public:
  Checker(const Bytes& img, CheckReport& r) : img_(img), r_(r) {}

  // One relation: `what` names it; failing, the message shows got/want.
  bool eq(const std::string& what, uint64_t got, uint64_t want) {
    // Counted before the test, so `checked` covers passed and failed relations alike, but not
    // those skipped behind a failed guard.
    ++r_.checked;
    if (got == want) return true;
    r_.failures.push_back(what + ": " + hex(got) + ", want " + hex(want));
    return false;
  }
  // The detail argument is built before the call, even when the condition is true, so its
  // expression must be valid in both cases.
  bool holds(const std::string& what, bool cond, const std::string& detail = "") {
    ++r_.checked;
    if (cond) return true;
    r_.failures.push_back(what + (detail.empty() ? "" : ": " + detail));
    return false;
  }
  // Values are widened to 64 bits, so sums and products of 32-bit fields in the checks do not wrap
  // at 4 GiB.
  uint64_t u8(size_t off) const { return img_[off]; }
  uint64_t u16(size_t off) const { return get16(&img_[off]); }
  uint64_t u32(size_t off) const { return get32(&img_[off]); }
  uint64_t u64(size_t off) const { return get64(&img_[off]); }

 private:
  const Bytes& img_;
  CheckReport& r_;
};

// Header values fixed for every build.
struct FixedField {
  const char* name;
  size_t offset;
  // Field size in bytes: 1, 2 or 4; any other value is read as 8.
  unsigned width;
  uint64_t value;
};

// Values that vary with the build, such as setup_sects, syssize, init_size and heap_end_ptr, are
// left out here and checked by relation in check_image. Multi-byte values are little-endian: jump
// 0x66eb is the bytes eb 66, a short jump. min_alignment is a power of two, and 21 gives 0x200000,
// the same as kernel_alignment.
const FixedField kFixedHeader[] = {
    {"root_flags", HDR_OFFSET(root_flags), 2, 1},
    {"ram_size", HDR_OFFSET(ram_size), 2, 0},
    {"vid_mode", HDR_OFFSET(vid_mode), 2, 0xffff},
    {"root_dev", HDR_OFFSET(root_dev), 2, 0},
    {"boot_flag", HDR_OFFSET(boot_flag), 2, BOOT_FLAG_MAGIC},
    {"jump", HDR_OFFSET(jump), 2, 0x66eb},
    {"header", HDR_OFFSET(header), 4, SETUP_HEADER_MAGIC},
    {"version", HDR_OFFSET(version), 2, BOOT_PROTOCOL_VERSION},
    {"realmode_swtch", HDR_OFFSET(realmode_swtch), 4, 0},
    {"start_sys_seg", HDR_OFFSET(start_sys_seg), 2, 0x1000},
    {"type_of_loader", HDR_OFFSET(type_of_loader), 1, 0},
    {"loadflags", HDR_OFFSET(loadflags), 1, LOADED_HIGH},
    {"setup_move_size", HDR_OFFSET(setup_move_size), 2, kSetupAreaSize},
    {"code32_start", HDR_OFFSET(code32_start), 4, 0x100000},
    {"ramdisk_image", HDR_OFFSET(ramdisk_image), 4, 0},
    {"ramdisk_size", HDR_OFFSET(ramdisk_size), 4, 0},
    {"bootsect_kludge", HDR_OFFSET(bootsect_kludge), 4, 0},
    {"ext_loader_ver", HDR_OFFSET(ext_loader_ver), 1, 0},
    {"ext_loader_type", HDR_OFFSET(ext_loader_type), 1, 0},
    {"cmd_line_ptr", HDR_OFFSET(cmd_line_ptr), 4, 0},
    {"initrd_addr_max", HDR_OFFSET(initrd_addr_max), 4, 0x7fffffff},
    {"kernel_alignment", HDR_OFFSET(kernel_alignment), 4, 0x200000},
    {"relocatable_kernel", HDR_OFFSET(relocatable_kernel), 1, 1},
    {"min_alignment", HDR_OFFSET(min_alignment), 1, 21},
    {"xloadflags", HDR_OFFSET(xloadflags), 2,
     XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_EFI_HANDOVER_64},
    {"cmdline_size", HDR_OFFSET(cmdline_size), 4, 0x7ff},
    {"hardware_subarch", HDR_OFFSET(hardware_subarch), 4, 0},
    {"hardware_subarch_data", HDR_OFFSET(hardware_subarch_data), 8, 0},
    {"payload_offset", HDR_OFFSET(payload_offset), 4, kPayloadImageOffset},
    {"setup_data", HDR_OFFSET(setup_data), 8, 0},
    {"pref_address", HDR_OFFSET(pref_address), 8, kKernelLoadAddress},
    {"handover_offset", HDR_OFFSET(handover_offset), 4, 0x190},
};

// init_size = copy offset + the image's memory end. The copy offset follows
// from the payload and the kernel it carries; the memory end lies past the
// file's bytes, the heap and the stack, and ends a page-aligned page-table
// area.
void check_init_size(Checker& c, uint64_t init_size, uint64_t copy_offset, uint64_t pm_part) {
  // The copied bytes end at most 16 bytes (padding and CRC) before the part's end.
  const uint64_t least = align_up(pm_part - 16 + kBootHeapSize + kBootStackSize, kPageSize) + kPageTableAreaSize;
  // An init_size below the copy offset would wrap to a huge number, so the difference becomes 0
  // and the relation below fails, with "negative" in its message.
  const uint64_t mem_end = init_size >= copy_offset ? init_size - copy_offset : 0;
  c.holds("init_size - copy offset (the image's memory end) holds the part, heap, stack and page tables",
          init_size >= copy_offset && mem_end >= least && mem_end % kPageSize == 0,
          "init_size " + hex(init_size) + " - copy offset " + hex(copy_offset) + " = " +
              (init_size >= copy_offset ? hex(mem_end) : std::string("negative")) + ", want a multiple of " +
              hex(kPageSize) + " of at least " + hex(least));
}

// The EFI stub's link table in a file without symbols. Both EFI entries, as
// the file's own entry fields name them (AddressOfEntryPoint and
// handover_offset + 0x200), open with "leaq efi_call_context(%rip), %rax";
// the record it names has efi_entry_context right before it, is zero in the
// file but for call_thunk (the image offset of the thunk, in the code after
// the payload) and firmware_is64 (1).
void check_link_table(Checker& c, const Bytes& img, uint64_t setup_part, uint64_t pm_part, CheckReport& r) {
  // Both entries are turned into offsets from the start of the protected-mode part. An entry field
  // smaller than setup_part wraps to a very large value, which the `inside` test then rejects.
  const uint64_t pe_entry = c.u32(kOptHeaderOffset + opt::kAddressOfEntryPoint) - setup_part;
  const uint64_t handover_entry = c.u32(HDR_OFFSET(handover_offset)) + kHandoverEntryBias;
  uint64_t named[2] = {};
  const struct {
    const char* name;
    uint64_t entry;
  } entries[] = {{"pe_image_entry", pe_entry}, {"efi_handover_entry", handover_entry}};
  for (int i = 0; i < 2; ++i) {
    const uint64_t e = entries[i].entry;
    // The order matters: e < pm_part is tested first so that the subtraction cannot wrap. The
    // second half makes sure the whole instruction, displacement included, lies in the part.
    const bool inside = e < pm_part && pm_part - e >= kLeaRaxRipSize;
    const uint8_t* p = inside ? &img[setup_part + e] : nullptr;
    // The bytes 48 8d 05 encode leaq with a RIP-relative operand and %rax as target; a 4-byte
    // displacement follows. When the entry is outside, p is null, and both the condition and the
    // detail avoid reading through it. Without this instruction there is no record to follow, so
    // the function ends.
    if (!c.holds(std::string(entries[i].name) + " opens with leaq efi_call_context(%rip), %rax",
                 p && p[0] == 0x48 && p[1] == 0x8d && p[2] == 0x05,
                 inside ? "bytes " + hex(p[0]) + " " + hex(p[1]) + " " + hex(p[2]) : "entry " + hex(e) + " outside the part"))
      return;
    // The displacement counts from the end of the instruction and is signed. Widening it through
    // int32_t and int64_t keeps the sign: f0 ff ff ff is -16, and the unsigned sum wraps to the
    // address 16 bytes before the instruction's end.
    named[i] = e + kLeaRaxRipSize + uint64_t(int64_t(int32_t(get32(p + 3))));
  }
  if (!c.eq("efi_handover_entry names the record pe_image_entry names", named[1], named[0])) return;
  const uint64_t rec = named[0];
  // The code that follows the payload starts here, as an image offset like rec and the thunk.
  const uint64_t code_start = c.u32(HDR_OFFSET(payload_offset)) + c.u32(HDR_OFFSET(payload_length));
  // This guard bounds the reads below. The 8 bytes after code_start leave room for
  // efi_entry_context in front of the record, and rec <= pm_part comes before the subtraction so
  // that it cannot wrap. The record and the trailing CRC must both fit in what remains.
  if (!c.holds("efi_call_context lies 8-aligned in the file after the payload, efi_entry_context before it",
               rec % 8 == 0 && rec >= code_start + 8 && rec <= pm_part && pm_part - rec >= EFI_CTX_SIZE + kCrcSize,
               "record at image offset " + hex(rec)))
    return;
  // Set once the position has passed, so a rejected record is not reported.
  r.efi_record = rec;
  // rec counts from the protected-mode part; adding setup_part gives the file offset the readers
  // need.
  const size_t at = setup_part + rec;
  c.eq("efi_entry_context zero in the file", c.u64(at - 8), 0);
  bool zero = true;
  // The fields are 8 bytes wide, and the loop stops before call_thunk, which is not zero in the
  // file. The results are folded into one flag so that the range counts as one relation.
  for (size_t f = EFI_CTX_IMAGE_HANDLE; f < EFI_CTX_CALL_THUNK; f += 8) zero &= c.u64(at + f) == 0;
  c.holds("efi_call_context fields image_handle to con_out zero in the file", zero);
  c.eq("efi_call_context.firmware_is64", c.u64(at + EFI_CTX_FIRMWARE_IS64), 1);
  // The upper bound is rec - 8, because efi_entry_context occupies the 8 bytes before the record
  // and the thunk must lie in the code ahead of it.
  const uint64_t thunk = c.u64(at + EFI_CTX_CALL_THUNK);
  c.holds("efi_call_context.call_thunk is an image offset in the code after the payload",
          thunk >= code_start && thunk < rec - 8, hex(thunk) + ", code " + hex(code_start) + "-" + hex(rec - 8));
}

}  // namespace

// Returns the report for one image. The two early returns follow a failed relation, so a run cut
// short has at least one entry in `failures`. Other failures are recorded and the walk goes on,
// which means that later checks must cope with wrong field values.
CheckReport check_image(const Bytes& img) {
  CheckReport r;
  Checker c(img, r);
  const size_t size = img.size();
  // The fixed-offset reads of the headers below have no length test of their own, so a shorter
  // file stops here. With 512-byte sectors the least size is 5 * 512 + 16 = 2576 bytes.
  if (!c.holds("file holds at least the boot sector and four setup sectors", size >= 5 * SECTOR_SIZE + 16,
               hex(size) + " bytes"))
    return r;

  // First sector.
  c.holds("\"MZ\" at 0", img[0] == 'M' && img[1] == 'Z');
  c.eq("PE signature offset at 0x3c", c.u32(kDosLfanewOffset), kPeSignatureOffset);
  c.holds("\"PE\\0\\0\" at 0x82", std::memcmp(&img[kPeSignatureOffset], "PE\0\0", 4) == 0);
  c.eq("sentinel bytes 0x1ef-0x1f0", c.u16(0x1ef), 0xffff);
  for (const auto& f : kFixedHeader) {
    // The width selects the reader, and the result is 64 bits wide in each case, so one comparison
    // serves all the table's rows.
    uint64_t v = f.width == 1 ? c.u8(f.offset) : f.width == 2 ? c.u16(f.offset) : f.width == 4 ? c.u32(f.offset)
                                                                                              : c.u64(f.offset);
    c.eq(std::string("header ") + f.name, v, f.value);
  }

  // Sizes.
  const uint64_t sects = c.u8(HDR_OFFSET(setup_sects));
  // setup_sects leaves out the boot sector, hence the + 1: a value of 4 gives 5 * 0x200 = 0xa00
  // bytes.
  const uint64_t setup_part = (sects + 1) * SECTOR_SIZE;
  // The second relation is not evaluated when the first fails. Its 16 spare bytes guarantee that
  // pm_part is at least 16, so the pm_part - 16 in check_init_size cannot wrap.
  if (!c.holds("setup_sects at least 4", sects >= kMinSetupSects, std::to_string(sects)) ||
      !c.holds("setup part within the file", setup_part + 16 <= size,
               "setup part " + hex(setup_part) + ", file " + hex(size)))
    return r;
  const uint64_t pm_part = size - setup_part;
  // syssize counts units of 16 bytes, so a part of 0x12340 bytes needs syssize 0x1234. The next
  // relation makes sure that no remainder is lost.
  c.eq("syssize * 16 = file size - setup part", c.u32(HDR_OFFSET(syssize)) * 16, pm_part);
  c.eq("protected-mode part (with CRC) a multiple of 16", pm_part % 16, 0);

  // PE/COFF face.
  const size_t co = kCoffHeaderOffset, oo = kOptHeaderOffset;
  c.eq("COFF Machine", c.u16(co + coff::kMachine), coff::kMachineAmd64);
  c.eq("COFF NumberOfSections", c.u16(co + coff::kNumberOfSections), kSectionCount);
  c.eq("COFF TimeDateStamp", c.u32(co + coff::kTimeDateStamp), 0);
  c.eq("COFF PointerToSymbolTable", c.u32(co + coff::kPointerToSymbolTable), 0);
  c.eq("COFF NumberOfSymbols", c.u32(co + coff::kNumberOfSymbols), 1);
  c.eq("COFF SizeOfOptionalHeader", c.u16(co + coff::kSizeOfOptionalHeader), kOptHeaderSize);
  c.eq("COFF Characteristics", c.u16(co + coff::kCharacteristics), coff::kImageCharacteristics);
  const uint64_t init_size = c.u32(HDR_OFFSET(init_size));
  // The .bss covers the memory the image needs beyond its file bytes: init_size 0x1800000 with a
  // file of 0x900000 gives 0xf00000. The difference is held at 0 when init_size is too small, so
  // the .bss relations below do not compare against a wrapped number.
  const uint64_t bss_size = init_size > size ? init_size - size : 0;
  c.holds("init_size exceeds the file size", init_size > size, hex(init_size) + " vs " + hex(size));
  c.eq("PE Magic", c.u16(oo + opt::kMagic), opt::kMagicPe32Plus);
  c.eq("PE MajorLinkerVersion", c.u8(oo + opt::kMajorLinker), opt::kLinkerMajor);
  c.eq("PE MinorLinkerVersion", c.u8(oo + opt::kMinorLinker), opt::kLinkerMinor);
  // Everything after the first sector counts as code: .setup, .reloc and .text together. A file of
  // 0x10000 bytes gives 0xfe00.
  c.eq("PE SizeOfCode = file size - 0x200", c.u32(oo + opt::kSizeOfCode), size - SECTOR_SIZE);
  c.eq("PE SizeOfInitializedData", c.u32(oo + opt::kSizeOfInitializedData), 0);
  c.eq("PE SizeOfUninitializedData = .bss size", c.u32(oo + opt::kSizeOfUninitializedData), bss_size);
  // Sections are placed in memory at their file offsets, so the entry address is also a file
  // offset, and check_link_table can subtract setup_part from it.
  c.eq("PE AddressOfEntryPoint = setup part + pe_image_entry", c.u32(oo + opt::kAddressOfEntryPoint),
       setup_part + kPeImageEntry);
  c.eq("PE BaseOfCode", c.u32(oo + opt::kBaseOfCode), opt::kBaseOfCodeValue);
  c.eq("PE ImageBase", c.u64(oo + opt::kImageBase), 0);
  c.eq("PE SectionAlignment", c.u32(oo + opt::kSectionAlignment), opt::kSectionAlignmentValue);
  c.eq("PE FileAlignment", c.u32(oo + opt::kFileAlignment), opt::kFileAlignmentValue);
  // One flag serves several range checks in this function; it must be set back to true before each
  // loop, or an earlier failure would be reported again.
  bool zero = true;
  for (size_t i = opt::kVersionsStart; i < opt::kVersionsEnd; ++i) zero &= img[oo + i] == 0;
  c.holds("PE versions and Win32VersionValue zero", zero);
  c.eq("PE SizeOfImage = init_size", c.u32(oo + opt::kSizeOfImage), init_size);
  c.eq("PE SizeOfHeaders", c.u32(oo + opt::kSizeOfHeaders), opt::kSizeOfHeadersValue);
  c.eq("PE CheckSum", c.u32(oo + opt::kCheckSum), 0);
  c.eq("PE Subsystem", c.u16(oo + opt::kSubsystem), opt::kSubsystemEfiApplication);
  c.eq("PE DllCharacteristics", c.u16(oo + opt::kDllCharacteristics), 0);
  zero = true;
  // The 4 bytes added to the end of the reserve sizes are LoaderFlags, which follows them.
  for (size_t i = opt::kReservesStart; i < opt::kReservesEnd + 4; ++i) zero &= img[oo + i] == 0;
  c.holds("PE stack/heap sizes and LoaderFlags zero", zero);
  c.eq("PE NumberOfRvaAndSizes", c.u32(oo + opt::kNumberOfRvaAndSizes), opt::kDataDirectoryCount);
  zero = true;
  // A data directory is an address and a size of 4 bytes each, hence 8 bytes per entry.
  for (size_t i = 0; i < opt::kDataDirectoryCount * 8; ++i) zero &= img[oo + opt::kDataDirectories + i] == 0;
  c.holds("PE data directories all zero", zero);

  // The relocation block fills the last kRelocBlockSize bytes of the setup part, right before the
  // protected-mode part.
  const uint64_t reloc_at = setup_part - kRelocBlockSize;
  // Expected section table, in file order. Address equals file offset for the first three, and
  // they join without gaps from the end of the first sector to the end of the file. The .bss
  // starts at the file size and has no file bytes, so its raw size and pointer are 0.
  const struct {
    const char* name;
    uint64_t vsize, vaddr, raw, ptr, flags;
  } sections[kSectionCount] = {
      {".setup", reloc_at - SECTOR_SIZE, SECTOR_SIZE, reloc_at - SECTOR_SIZE, SECTOR_SIZE, sect::kCode},
      {".reloc", kRelocBlockSize, reloc_at, kRelocBlockSize, reloc_at, sect::kReloc},
      {".text", pm_part, setup_part, pm_part, setup_part, sect::kCode},
      {".bss", bss_size, size, 0, 0, sect::kBss},
  };
  for (unsigned i = 0; i < kSectionCount; ++i) {
    const size_t e = kSectionTableOffset + i * kSectionEntrySize;
    const auto& s = sections[i];
    const std::string p = std::string("section ") + std::to_string(i) + " (" + s.name + ") ";
    // A PE section name may fill all 8 bytes without a terminator; the ninth byte keeps the copy
    // terminated for strncmp and for the message.
    char name[9] = {};
    std::memcpy(name, &img[e], 8);
    c.holds(p + "name", std::strncmp(name, s.name, 8) == 0, "\"" + shown(name) + "\"");
    c.eq(p + "VirtualSize", c.u32(e + sect::kVirtualSize), s.vsize);
    c.eq(p + "VirtualAddress", c.u32(e + sect::kVirtualAddress), s.vaddr);
    c.eq(p + "SizeOfRawData", c.u32(e + sect::kSizeOfRawData), s.raw);
    c.eq(p + "PointerToRawData", c.u32(e + sect::kPointerToRawData), s.ptr);
    zero = true;
    for (size_t k = sect::kRelocsEtcStart; k < sect::kRelocsEtcEnd; ++k) zero &= img[e + k] == 0;
    c.holds(p + "relocation and line-number fields zero", zero);
    c.eq(p + "Characteristics", c.u32(e + sect::kCharacteristics), s.flags);
  }
  // Links two values checked separately above: when init_size exceeds the file size, size +
  // bss_size is init_size again.
  c.eq(".bss ends at SizeOfImage", size + bss_size, c.u32(oo + opt::kSizeOfImage));

  // .reloc block.
  c.eq(".reloc block page address", c.u32(reloc_at), reloc_at + kRelocBlockPageBias);
  c.eq(".reloc block size", c.u32(reloc_at + 4), kRelocBlockLength);
  zero = true;
  // Starts after the two 4-byte header fields. A zero entry has the PE type that loaders skip as
  // padding, so the block asks for no actual relocation.
  for (size_t i = 8; i < kRelocBlockSize; ++i) zero &= img[reloc_at + i] == 0;
  c.holds(".reloc block entry and padding zero", zero);

  // Setup signature: the last bytes of the setup program's data.
  size_t last = reloc_at;
  while (last > SETUP_HEADER_END && img[last - 1] == 0) --last;
  // The scan above moved `last` back over zero padding to just past the last nonzero byte. No byte
  // of the signature is zero, so it should be the 4 bytes before `last`. The length test comes
  // first so that the read stays behind the header.
  c.holds("setup signature 55 aa 5a 5a ends the setup program's data",
          last >= SETUP_HEADER_END + 4 && c.u32(last - 4) == SETUP_SIGNATURE,
          "last data bytes end at " + hex(last));

  // heap_end_ptr: the end of the setup program in memory, past its file
  // bytes and the boot-parameters page its zero-initialised data holds, and
  // low enough that the setup's stack fits below setup_move_size.
  const uint64_t heap_end = c.u16(HDR_OFFSET(heap_end_ptr));
  c.holds("heap_end_ptr lies past the setup data and its boot-parameters page",
          heap_end >= last + sizeof(boot_params), hex(heap_end) + ", setup data end " + hex(last));
  c.holds("heap_end_ptr leaves the setup stack room below setup_move_size",
          heap_end + SETUP_STACK_SIZE <= kSetupAreaSize, hex(heap_end) + " + " + hex(SETUP_STACK_SIZE));

  // Version string: inside the setup data before the signature, starting
  // with the release (a pointer a few bytes off starts elsewhere).
  const uint64_t kv = c.u16(HDR_OFFSET(kernel_version)) + 0x200;
  // Start of the signature, which is the upper limit for the version string.
  const uint64_t sig_at = last >= 4 ? last - 4 : 0;
  // The header stores the string's position less 0x200, so a field of 0x3000 means file offset
  // 0x3200. The range test guards the reads of img[kv] inside the block.
  if (c.holds("kernel_version points into the setup program between the header and the signature",
              kv >= SETUP_HEADER_END && kv < sig_at, hex(kv))) {
    // The count stops at a NUL or at the signature; in the second case kv + len equals sig_at and
    // the string is reported as unterminated.
    size_t len = 0;
    while (kv + len < sig_at && img[kv + len]) ++len;
    c.holds("version string NUL-terminated, 1-86 characters",
            kv + len < sig_at && len >= 1 && len <= kVersionStringMax, std::to_string(len) + " characters");
    // The " (" after the release keeps a longer one from matching: text that begins "1.20 (" does
    // not begin with "1.2 (".
    const std::string release = std::string(kOvrinRelease) + " (";
    const std::string text(reinterpret_cast<const char*>(&img[kv]), len);
    c.holds("version string starts with \"" + release + "\"", text.compare(0, release.size(), release) == 0,
            "\"" + shown(text) + "\" at " + hex(kv));
  }

  // Payload.
  const uint64_t poff = c.u32(HDR_OFFSET(payload_offset)), plen = c.u32(HDR_OFFSET(payload_length));
  // A gzip member has at least a 10-byte header and an 8-byte trailer, hence 18. This also covers
  // the reads of g[0] to g[9] and of the last 4 bytes.
  if (c.holds("payload within the protected-mode part", poff + plen + kCrcSize <= pm_part && plen >= 18,
              hex(poff) + "+" + hex(plen) + " in " + hex(pm_part))) {
    const uint8_t* g = &img[setup_part + poff];
    c.holds("gzip header (1f 8b 08, FLG 0, XFL 2, OS 3)",
            g[0] == 0x1f && g[1] == 0x8b && g[2] == 8 && g[3] == 0 && g[8] == 2 && g[9] == 3);
    const Bytes gz(g, g + plen);
    Bytes inflated;
    std::string err;
    if (c.holds("payload inflates", gunzip_member(gz, inflated, err), err)) {
      // ISIZE is the last 4 bytes of the member and holds the length modulo 2^32, so equality also
      // requires an inflated length below 4 GiB.
      c.eq("ISIZE = inflated length", get32(g + plen - 4), inflated.size());
      // Fills the report's lists and elf_length, which the steps below use. Like the other helpers
      // here that return a string, it signals success with an empty one.
      std::string e = decode_lists(inflated, r.lists, r.elf_length);
      if (c.holds("payload ends in three terminated relocation lists", e.empty(), e)) {
        bool sorted = true, top = true;
        for (const auto* l : {&r.lists.r32, &r.lists.inv32, &r.lists.r64})
          for (size_t i = 0; i < l->size(); ++i) {
            // Entries are 32-bit values that stand for sign-extended addresses: 0x81000000 means
            // 0xffffffff81000000. A clear top bit would name an address outside the top 2 GiB.
            top &= (*l)[i] >= 0x80000000u;
            // The first entry has no predecessor, and order is tested within a list, not across
            // lists. Equal neighbours pass here; overlap is the subject of lists_disjoint below.
            if (i) sorted &= (*l)[i - 1] <= (*l)[i];
          }
        c.holds("relocation entries name the top 2 GiB", top);
        c.holds("relocation entries ascending", sorted);
        const std::string de = lists_disjoint(r.lists);
        c.holds("relocation entries name disjoint fields", de.empty(), de);
        // The relocation lists are cut off, so the parser sees just the kernel file, and its
        // described length can be compared with the place where the lists begin.
        const Bytes elf(inflated.begin(), inflated.begin() + r.elf_length);
        ElfFile k;
        if (c.holds("payload starts with an ELF64 kernel", k.parse(elf, "kernel", true, err), err)) {
          c.eq("ELF file ends where the relocation lists begin", k.described_length(), r.elf_length);
          std::string le = check_kernel_layout(k);
          // init_size is checked once the layout holds, because the copy offset is derived from
          // the kernel's run size, which comes from those segments.
          if (c.holds("kernel segments follow the placement rule", le.empty(), le))
            check_init_size(c, init_size, copy_offset_for(plen, inflated.size(), kernel_run_size(k)), pm_part);
          std::string re = lists_inside_kernel(k, r.lists);
          c.holds("relocation entries name fields of the placed kernel", re.empty(), re);
        }
      }
    }
  }

  // Runs whatever the payload checks found: it takes the payload's offset and length from the
  // header again and applies its own bounds before reading.
  check_link_table(c, img, setup_part, pm_part, r);

  // CRC-32 over the whole file, stored value included, ends at 0.
  c.eq("CRC-32 register over the whole file", image_crc(img.data(), size), 0);
  // An empty `failures` here means that all the relations reached have held, those of the payload
  // and the link table included.
  return r;
}

}  // namespace mkimage
