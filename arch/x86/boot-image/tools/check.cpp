#include "check.h"

#include <cstring>

#include "crc32.h"
#include "elf_file.h"
#include "image_layout.h"

namespace mkimage {

namespace {

class Checker {
 public:
  Checker(const Bytes& img, CheckReport& r) : img_(img), r_(r) {}

  // One relation: `what` names it; failing, the message shows got/want.
  bool eq(const std::string& what, uint64_t got, uint64_t want) {
    ++r_.checked;
    if (got == want) return true;
    r_.failures.push_back(what + ": " + hex(got) + ", want " + hex(want));
    return false;
  }
  bool holds(const std::string& what, bool cond, const std::string& detail = "") {
    ++r_.checked;
    if (cond) return true;
    r_.failures.push_back(what + (detail.empty() ? "" : ": " + detail));
    return false;
  }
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
  unsigned width;
  uint64_t value;
};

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
    {"setup_move_size", HDR_OFFSET(setup_move_size), 2, 0x8000},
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

}  // namespace

CheckReport check_image(const Bytes& img) {
  CheckReport r;
  Checker c(img, r);
  const size_t size = img.size();
  if (!c.holds("file holds at least the boot sector and four setup sectors", size >= 5 * SECTOR_SIZE + 16,
               hex(size) + " bytes"))
    return r;

  // First sector.
  c.holds("\"MZ\" at 0", img[0] == 'M' && img[1] == 'Z');
  c.eq("PE signature offset at 0x3c", c.u32(kDosLfanewOffset), kPeSignatureOffset);
  c.holds("\"PE\\0\\0\" at 0x82", std::memcmp(&img[kPeSignatureOffset], "PE\0\0", 4) == 0);
  c.eq("sentinel bytes 0x1ef-0x1f0", c.u16(0x1ef), 0xffff);
  for (const auto& f : kFixedHeader) {
    uint64_t v = f.width == 1 ? c.u8(f.offset) : f.width == 2 ? c.u16(f.offset) : f.width == 4 ? c.u32(f.offset)
                                                                                              : c.u64(f.offset);
    c.eq(std::string("header ") + f.name, v, f.value);
  }

  // Sizes.
  const uint64_t sects = c.u8(HDR_OFFSET(setup_sects));
  const uint64_t setup_part = (sects + 1) * SECTOR_SIZE;
  if (!c.holds("setup_sects at least 4", sects >= kMinSetupSects, std::to_string(sects)) ||
      !c.holds("setup part within the file", setup_part + 16 <= size,
               "setup part " + hex(setup_part) + ", file " + hex(size)))
    return r;
  const uint64_t pm_part = size - setup_part;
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
  const uint64_t bss_size = init_size > size ? init_size - size : 0;
  c.holds("init_size exceeds the file size", init_size > size, hex(init_size) + " vs " + hex(size));
  c.eq("PE Magic", c.u16(oo + opt::kMagic), opt::kMagicPe32Plus);
  c.eq("PE MajorLinkerVersion", c.u8(oo + opt::kMajorLinker), opt::kLinkerMajor);
  c.eq("PE MinorLinkerVersion", c.u8(oo + opt::kMinorLinker), opt::kLinkerMinor);
  c.eq("PE SizeOfCode = file size - 0x200", c.u32(oo + opt::kSizeOfCode), size - SECTOR_SIZE);
  c.eq("PE SizeOfInitializedData", c.u32(oo + opt::kSizeOfInitializedData), 0);
  c.eq("PE SizeOfUninitializedData = .bss size", c.u32(oo + opt::kSizeOfUninitializedData), bss_size);
  c.eq("PE AddressOfEntryPoint = setup part + pe_image_entry", c.u32(oo + opt::kAddressOfEntryPoint),
       setup_part + kPeImageEntry);
  c.eq("PE BaseOfCode", c.u32(oo + opt::kBaseOfCode), opt::kBaseOfCodeValue);
  c.eq("PE ImageBase", c.u64(oo + opt::kImageBase), 0);
  c.eq("PE SectionAlignment", c.u32(oo + opt::kSectionAlignment), opt::kSectionAlignmentValue);
  c.eq("PE FileAlignment", c.u32(oo + opt::kFileAlignment), opt::kFileAlignmentValue);
  bool zero = true;
  for (size_t i = opt::kVersionsStart; i < opt::kVersionsEnd; ++i) zero &= img[oo + i] == 0;
  c.holds("PE versions and Win32VersionValue zero", zero);
  c.eq("PE SizeOfImage = init_size", c.u32(oo + opt::kSizeOfImage), init_size);
  c.eq("PE SizeOfHeaders", c.u32(oo + opt::kSizeOfHeaders), opt::kSizeOfHeadersValue);
  c.eq("PE CheckSum", c.u32(oo + opt::kCheckSum), 0);
  c.eq("PE Subsystem", c.u16(oo + opt::kSubsystem), opt::kSubsystemEfiApplication);
  c.eq("PE DllCharacteristics", c.u16(oo + opt::kDllCharacteristics), 0);
  zero = true;
  for (size_t i = opt::kReservesStart; i < opt::kReservesEnd + 4; ++i) zero &= img[oo + i] == 0;
  c.holds("PE stack/heap sizes and LoaderFlags zero", zero);
  c.eq("PE NumberOfRvaAndSizes", c.u32(oo + opt::kNumberOfRvaAndSizes), opt::kDataDirectoryCount);
  zero = true;
  for (size_t i = 0; i < opt::kDataDirectoryCount * 8; ++i) zero &= img[oo + opt::kDataDirectories + i] == 0;
  c.holds("PE data directories all zero", zero);

  const uint64_t reloc_at = setup_part - kRelocBlockSize;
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
    char name[9] = {};
    std::memcpy(name, &img[e], 8);
    c.holds(p + "name", std::strncmp(name, s.name, 8) == 0, std::string("\"") + name + "\"");
    c.eq(p + "VirtualSize", c.u32(e + sect::kVirtualSize), s.vsize);
    c.eq(p + "VirtualAddress", c.u32(e + sect::kVirtualAddress), s.vaddr);
    c.eq(p + "SizeOfRawData", c.u32(e + sect::kSizeOfRawData), s.raw);
    c.eq(p + "PointerToRawData", c.u32(e + sect::kPointerToRawData), s.ptr);
    zero = true;
    for (size_t k = sect::kRelocsEtcStart; k < sect::kRelocsEtcEnd; ++k) zero &= img[e + k] == 0;
    c.holds(p + "relocation and line-number fields zero", zero);
    c.eq(p + "Characteristics", c.u32(e + sect::kCharacteristics), s.flags);
  }
  c.eq(".bss ends at SizeOfImage", size + bss_size, c.u32(oo + opt::kSizeOfImage));

  // .reloc block.
  c.eq(".reloc block page address", c.u32(reloc_at), reloc_at + kRelocBlockPageBias);
  c.eq(".reloc block size", c.u32(reloc_at + 4), kRelocBlockLength);
  zero = true;
  for (size_t i = 8; i < kRelocBlockSize; ++i) zero &= img[reloc_at + i] == 0;
  c.holds(".reloc block entry and padding zero", zero);

  // Setup signature: the last bytes of the setup program's data.
  size_t last = reloc_at;
  while (last > SETUP_HEADER_END && img[last - 1] == 0) --last;
  c.holds("setup signature 55 aa 5a 5a ends the setup program's data",
          last >= SETUP_HEADER_END + 4 && c.u32(last - 4) == SETUP_SIGNATURE,
          "last data bytes end at " + hex(last));

  // Version string.
  const uint64_t kv = c.u16(HDR_OFFSET(kernel_version)) + 0x200;
  if (c.holds("kernel_version points into the setup program after the header",
              kv >= SETUP_HEADER_END && kv < reloc_at, hex(kv))) {
    size_t len = 0;
    while (kv + len < reloc_at && img[kv + len]) ++len;
    c.holds("version string NUL-terminated, 1-86 characters",
            kv + len < reloc_at && len >= 1 && len <= kVersionStringMax, std::to_string(len) + " characters");
  }

  // Payload.
  const uint64_t poff = c.u32(HDR_OFFSET(payload_offset)), plen = c.u32(HDR_OFFSET(payload_length));
  if (c.holds("payload within the protected-mode part", poff + plen + kCrcSize <= pm_part && plen >= 18,
              hex(poff) + "+" + hex(plen) + " in " + hex(pm_part))) {
    const uint8_t* g = &img[setup_part + poff];
    c.holds("gzip header (1f 8b 08, FLG 0, XFL 2, OS 3)",
            g[0] == 0x1f && g[1] == 0x8b && g[2] == 8 && g[3] == 0 && g[8] == 2 && g[9] == 3);
    const Bytes gz(g, g + plen);
    Bytes inflated;
    std::string err;
    if (c.holds("payload inflates", gunzip_member(gz, inflated, err), err)) {
      c.eq("ISIZE = inflated length", get32(g + plen - 4), inflated.size());
      std::string e = decode_lists(inflated, r.lists, r.elf_length);
      if (c.holds("payload ends in three terminated relocation lists", e.empty(), e)) {
        bool sorted = true, top = true;
        for (const auto* l : {&r.lists.r32, &r.lists.inv32, &r.lists.r64})
          for (size_t i = 0; i < l->size(); ++i) {
            top &= (*l)[i] >= 0x80000000u;
            if (i) sorted &= (*l)[i - 1] <= (*l)[i];
          }
        c.holds("relocation entries name the top 2 GiB", top);
        c.holds("relocation entries ascending", sorted);
        const Bytes elf(inflated.begin(), inflated.begin() + r.elf_length);
        ElfFile k;
        if (c.holds("payload starts with an ELF64 kernel", k.parse(elf, "kernel", true, err), err)) {
          c.eq("ELF file ends where the relocation lists begin", k.described_length(), r.elf_length);
          std::string le = check_kernel_layout(k);
          c.holds("kernel segments follow the placement rule", le.empty(), le);
          std::string re = lists_inside_kernel(k, r.lists);
          c.holds("relocation entries name fields of the placed kernel", re.empty(), re);
        }
      }
    }
  }

  // CRC-32 over the whole file, stored value included, ends at 0.
  c.eq("CRC-32 register over the whole file", image_crc(img.data(), size), 0);
  return r;
}

}  // namespace mkimage
