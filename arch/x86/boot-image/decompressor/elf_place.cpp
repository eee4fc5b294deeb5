// Places the kernel's loadable ELF segments within the output region. The
// image builder lays the kernel file out so that every segment moves towards
// the start of the buffer and never over a later segment's file bytes, so a
// forward copy in table order is correct.
#include "decompressor.h"

namespace {

const char msg_not_elf[]     = "Kernel is not a valid ELF file";
const char msg_parsing[]     = "Parsing ELF... ";
const char msg_no_phdrs[]    = "Failed to allocate space for phdrs";

// The fields of the file header and program header that placement reads.
constexpr uint32_t EH_PHOFF = 0x20;
constexpr uint32_t EH_PHNUM = 0x38;
constexpr uint32_t EH_SIZE  = 64;
constexpr uint32_t PH_TYPE   = 0x00;
constexpr uint32_t PH_OFFSET = 0x08;
constexpr uint32_t PH_PADDR  = 0x18;
constexpr uint32_t PH_FILESZ = 0x20;

template <typename T> T field(const uint8_t* base, uint32_t offset)
{
    T value;
    __builtin_memcpy(&value, base + offset, sizeof(value));
    return value;
}

// [offset, offset + size) within [0, limit), without wrapping.
bool inside(uint64_t offset, uint64_t size, uint64_t limit)
{
    return offset <= limit && size <= limit - offset;
}

} // namespace

void elf_place_segments(uint8_t* output, uint64_t output_len, uint64_t image_size)
{
    uint8_t header[EH_SIZE];
    if (output_len < EH_SIZE)
        fatal_error(msg_not_elf);
    mem_copy(header, output, EH_SIZE);
    if (field<uint32_t>(header, 0) != ELF_MAGIC)
        fatal_error(msg_not_elf);

    console_write(msg_parsing);

    uint64_t phoff = field<uint64_t>(header, EH_PHOFF);
    uint16_t phnum = field<uint16_t>(header, EH_PHNUM);
    uint32_t table_size = (uint32_t)phnum * ELF_PHDR_SIZE;
    // The table must lie inside the unpacked file.
    if (!inside(phoff, table_size, output_len))
        fatal_error(msg_not_elf);

    uint8_t* phdrs = (uint8_t*)heap_alloc((int32_t)table_size);
    if (!phdrs)
        fatal_error(msg_no_phdrs);
    mem_copy(phdrs, output + phoff, table_size);

    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t* ph = phdrs + i * ELF_PHDR_SIZE;
        if (field<uint32_t>(ph, PH_TYPE) != ELF_PT_LOAD)
            continue;
        uint64_t src = field<uint64_t>(ph, PH_OFFSET);
        uint64_t dst = field<uint64_t>(ph, PH_PADDR) - KERNEL_LINK_ADDRESS;
        uint64_t size = field<uint64_t>(ph, PH_FILESZ);
        // Source bytes inside the file, destination inside the kernel's room,
        // and never an upward move over its own source.
        if (!inside(src, size, output_len) || !inside(dst, size, image_size) || dst > src)
            fatal_error(msg_not_elf);
        mem_copy(output + dst, output + src, size);
    }

    heap_free(phdrs);
}
