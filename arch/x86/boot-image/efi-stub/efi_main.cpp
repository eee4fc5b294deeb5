// efi_main: completes the page (screen, option ROMs), moves the image to
// where it prefers to run (and always below 4 GiB, code32_start being 32
// bits), leaves the firmware, and loads the stub's descriptor table.
#include "efi_stub.h"
#include "hw/descriptor_tables.h"
#include "hw/image_memory.h"
#include "mem_routines.h"

namespace {

const char MSG_MAIN_FAILED[] = "efi_main() failed!\n";
const char MSG_GDT_POINTER[] = "Failed to alloc mem for gdt structure\n";
const char MSG_GDT[] = "Failed to alloc mem for gdt\n";
const char MSG_RELOCATE_FAILED[] = "efi_relocate_kernel() failed!\n";
const char MSG_EXIT_FAILED[] = "exit_boot() failed!\n";
const char MSG_NO_KERNEL_MEMORY[] = "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n";

constexpr uint16_t GDT_LIMIT = EFI_GDT_SIZE - 1;
constexpr uint64_t GDT_ALIGNMENT = 8;
// Descriptors at selectors 0x10, 0x18 and 0x20.
constexpr uint64_t GDT_CODE32 = 0x00cf9a000000ffffull; // flat 32-bit code
constexpr uint64_t GDT_DATA = 0x00cf92000000ffffull;   // flat data
constexpr uint64_t GDT_TSS = 0x0080890000000000ull;    // task state, base 0, limit 0

struct boot_params* fail(struct efi_system_table* st)
{
    efi_print(st, MSG_MAIN_FAILED);
    return nullptr;
}

// The image stays at load: the entry code will work from its target there
// up to target + init_size, but on the PE path the firmware's block holds
// the whole file and so ends the setup part's length short of that. Claims
// the rest; false when it cannot be had (the image must move then).
bool claim_work_area(uint64_t load, uint64_t init_size, uint64_t alignment)
{
    uint64_t owned_end = efi_loaded_image_end;
    if (owned_end == 0)
        return true;
    uint64_t target;
    if (!entry_target(load, alignment, &target) || target > FOUR_GIB || init_size > FOUR_GIB - target)
        return false;
    uint64_t work_end = target + init_size;
    if (owned_end >= work_end)
        return true;
    uint64_t from = (owned_end + EFI_PAGE_MASK) & ~EFI_PAGE_MASK;
    if (from < target)
        from = target;
    if (from >= work_end)
        return true;
    uint64_t pages = (work_end - from + EFI_PAGE_MASK) / EFI_PAGE_SIZE; // below 4 GiB: no overflow
    efi_physical_addr_t at = from;
    return efi_call(efi_context_get()->allocate_pages, AllocateAddress, EfiLoaderData, pages, &at) == EFI_SUCCESS;
}

} // namespace

// In initialised data, not the zero-initialised area: a loader that enters
// by the hand-over places only the file's bytes, and nothing clears the rest.
__attribute__((section(".data.efi_loaded_image_end"))) uint64_t efi_loaded_image_end = 0;

bool entry_target(uint64_t load, uint64_t alignment, uint64_t* target)
{
    // As the entry code forms it: A - 1 as a 32-bit value, its complement
    // as the 64-bit mask.
    uint64_t low_bits = (uint32_t)(alignment - 1);
    if (load > EFI_ALL_ONES - low_bits)
        return false;
    uint64_t t = (load + low_bits) & ~low_bits;
    *target = t < ENTRY_TARGET_FLOOR ? ENTRY_TARGET_FLOOR : t;
    return true;
}

efi_status_t efi_relocate_kernel(struct efi_system_table* system_table, uint64_t* image_address,
                                 uint64_t image_size, uint64_t alloc_size, uint64_t preferred_address,
                                 uint64_t alignment)
{
    if (!image_address || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
        return EFI_INVALID_PARAMETER;
    uint64_t current = *image_address;
    uint64_t moved = 0;
    efi_status_t status = EFI_NOT_FOUND;

    // At the preferred address, the entry code works from its target there
    // up to target + alloc_size: claim all of it, and only below 4 GiB.
    uint64_t target, pages;
    if (entry_target(preferred_address, alignment, &target) && target <= FOUR_GIB &&
        alloc_size <= FOUR_GIB - target && efi_size_to_pages(target + alloc_size - preferred_address, &pages)) {
        efi_physical_addr_t at = preferred_address;
        status = efi_call(efi_context_get()->allocate_pages, AllocateAddress, EfiLoaderData, pages, &at);
        if (status == EFI_SUCCESS)
            moved = preferred_address;
    }
    // Otherwise the first place the entry code can use as it is: aligned,
    // at or above its floor, the whole block below 4 GiB.
    if (status != EFI_SUCCESS) {
        status = efi_alloc_low_within(system_table, alloc_size, alignment, ENTRY_TARGET_FLOOR, FOUR_GIB, &moved);
        if (status != EFI_SUCCESS) {
            efi_print(system_table, MSG_NO_KERNEL_MEMORY);
            return status;
        }
    }
    // The block may overlap the running image (a loader that placed it in
    // memory it did not claim): copy in the direction that keeps it whole.
    mem_move((void*)(uintptr_t)moved, (const void*)(uintptr_t)current, image_size);
    *image_address = moved;
    return EFI_SUCCESS;
}

extern "C" struct boot_params* efi_main(struct efi_call_context* context, struct boot_params* bp)
{
    if (!efi_context_fill(context))
        return nullptr;
    struct efi_system_table* st = efi_stub_system_table;

    efi_setup_graphics(bp);
    efi_setup_pci_roms(bp);

    struct gdt_pointer64* gdt_pointer = nullptr;
    if (efi_call(context->allocate_pool, EfiLoaderData, (uint64_t)sizeof(struct gdt_pointer64),
                 (void**)&gdt_pointer) != EFI_SUCCESS) {
        efi_print(st, MSG_GDT_POINTER);
        return fail(st);
    }
    gdt_pointer->limit = GDT_LIMIT;
    uint64_t gdt = 0;
    if (efi_alloc_low(st, EFI_GDT_SIZE, GDT_ALIGNMENT, &gdt) != EFI_SUCCESS) {
        efi_print(st, MSG_GDT);
        return fail(st);
    }
    gdt_pointer->base = gdt;

    // The image's address is the running image's own (64 bits, exact);
    // code32_start may hold only its low half. An image at or above 4 GiB
    // moves even when it runs where it prefers, and so does one whose work
    // area there cannot be claimed in full.
    uint64_t current = image_start();
    if (bp->hdr.pref_address != current || current >= FOUR_GIB ||
        !claim_work_area(current, bp->hdr.init_size, bp->hdr.kernel_alignment)) {
        uint64_t address = current;
        if (efi_relocate_kernel(st, &address, image_copy_length(), bp->hdr.init_size, bp->hdr.pref_address,
                                bp->hdr.kernel_alignment) != EFI_SUCCESS) {
            efi_print(st, MSG_RELOCATE_FAILED);
            return fail(st);
        }
        bp->hdr.pref_address = current;
        bp->hdr.code32_start = (uint32_t)address;
    } else {
        bp->hdr.code32_start = (uint32_t)current;
    }

    bool services_ended = false;
    if (exit_boot(context->image_handle, bp, &services_ended) != EFI_SUCCESS) {
        if (services_ended)
            return nullptr; // the firmware console is gone
        efi_print(st, MSG_EXIT_FAILED);
        return fail(st);
    }

    uint64_t* table = (uint64_t*)(uintptr_t)gdt;
    mem_fill(table, 0, EFI_GDT_SIZE);
    table[0x10 / 8] = GDT_CODE32;
    table[0x18 / 8] = GDT_DATA;
    table[0x20 / 8] = GDT_TSS;
    interrupts_disable();
    gdt_load(gdt_pointer);
    return bp;
}
