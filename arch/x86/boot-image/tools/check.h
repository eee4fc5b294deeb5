// The `check` step: tests an image file against every relation of its layout
// (first sector, header, PE/COFF face, sizes, payload, setup signature,
// .reloc block, the EFI stub's link table, CRC-32).
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "payload.h"

namespace mkimage {

struct CheckReport {
  std::vector<std::string> failures;  // one line per relation that fails
  unsigned checked = 0;               // relations tested
  RelocLists lists;                   // what the payload carries, when it inflates
  uint64_t elf_length = 0;
  uint64_t efi_record = 0;            // image offset of efi_call_context as the EFI entries name it (0: not found)
  bool ok() const { return failures.empty(); }
};

CheckReport check_image(const Bytes& image);

}  // namespace mkimage
