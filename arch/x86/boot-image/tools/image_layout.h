// Where things lie in ovrin.img: the PE/COFF face in the first sector, the
// boot-protocol header fields the builder fills, the .reloc block, the CRC.
// PE/COFF offsets follow the Microsoft PE format; the header fields come from
// boot_params.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot_params.h"

namespace mkimage {

// File offset of a boot-protocol header field.
#define HDR_OFFSET(field) (SETUP_HEADER_OFFSET + offsetof(setup_header, field))

constexpr uint32_t kPeSignatureOffset = 0x82;            // value at 0x3c
constexpr uint32_t kDosLfanewOffset = 0x3c;
constexpr uint32_t kCoffHeaderOffset = kPeSignatureOffset + 4;   // 0x86
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptHeaderOffset = kCoffHeaderOffset + kCoffHeaderSize;  // 0x9a
constexpr uint32_t kOptHeaderSize = 0xa0;                // PE32+ with 6 data directories
constexpr uint32_t kSectionTableOffset = kOptHeaderOffset + kOptHeaderSize;  // 0x13a
constexpr uint32_t kSectionEntrySize = 40;
constexpr uint32_t kSectionCount = 4;
constexpr uint32_t kPeFaceEnd = kSectionTableOffset + kSectionCount * kSectionEntrySize;  // 0x1da

// COFF file header fields (offsets in the header).
namespace coff {
constexpr uint32_t kMachine = 0, kNumberOfSections = 2, kTimeDateStamp = 4, kPointerToSymbolTable = 8,
                   kNumberOfSymbols = 12, kSizeOfOptionalHeader = 16, kCharacteristics = 18;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kImageCharacteristics = 0x206;  // executable, no line numbers, no debug info
}  // namespace coff

// PE32+ optional header fields (offsets in the header).
namespace opt {
constexpr uint32_t kMagic = 0, kMajorLinker = 2, kMinorLinker = 3, kSizeOfCode = 4,
                   kSizeOfInitializedData = 8, kSizeOfUninitializedData = 12, kAddressOfEntryPoint = 16,
                   kBaseOfCode = 20, kImageBase = 24, kSectionAlignment = 32, kFileAlignment = 36,
                   kVersionsStart = 40, kVersionsEnd = 56,  // OS/image/subsystem versions, Win32VersionValue
                   kSizeOfImage = 56, kSizeOfHeaders = 60, kCheckSum = 64, kSubsystem = 68,
                   kDllCharacteristics = 70, kReservesStart = 72, kReservesEnd = 104,  // stack/heap sizes
                   kLoaderFlags = 104, kNumberOfRvaAndSizes = 108, kDataDirectories = 112;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint8_t kLinkerMajor = 2, kLinkerMinor = 20;
constexpr uint32_t kSectionAlignmentValue = 0x200000;
constexpr uint32_t kFileAlignmentValue = 0x20;
constexpr uint32_t kSizeOfHeadersValue = 0x200;
constexpr uint32_t kBaseOfCodeValue = 0x200;
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint32_t kDataDirectoryCount = 6;
}  // namespace opt

// Section table entry fields.
namespace sect {
constexpr uint32_t kName = 0, kVirtualSize = 8, kVirtualAddress = 12, kSizeOfRawData = 16,
                   kPointerToRawData = 20, kRelocsEtcStart = 24, kRelocsEtcEnd = 36, kCharacteristics = 36;
constexpr uint32_t kCode = 0x60500020;     // code, 16-byte alignment, execute, read
constexpr uint32_t kReloc = 0x42100040;    // initialised data, 1-byte alignment, discardable, read
constexpr uint32_t kBss = 0xc8000080;      // uninitialised data, not paged, read, write
}  // namespace sect

// The 32-byte PE base-relocation block, the last bytes of the setup part:
// page address (block offset + 10), block size 10, one type-0 entry, zeros.
constexpr uint32_t kRelocBlockSize = 32;
constexpr uint32_t kRelocBlockPageBias = 10;
constexpr uint32_t kRelocBlockLength = 10;

constexpr uint32_t kMinSetupSects = 4;
constexpr uint32_t kVersionStringMax = 86;   // characters, without the NUL
constexpr uint32_t kVersionBufferSize = 87;  // kernel_version_string in the setup
constexpr uint32_t kCrcSize = 4;

// Fixed entries of the protected-mode part (image offsets).
constexpr uint64_t kPeImageEntry = 0x210;

// The protected-mode part's memory past its file bytes: the decompressor's
// heap and stack, then (page aligned) the entry's six page-table pages,
// which end the image's memory.
constexpr uint64_t kBootHeapSize = 0x10000;
constexpr uint64_t kBootStackSize = 0x4000;
constexpr uint64_t kPageTableAreaSize = 0x6000;

// setup_move_size: the setup program, with its stack, lies below this
// offset of its segment.
constexpr uint64_t kSetupAreaSize = 0x8000;

}  // namespace mkimage
