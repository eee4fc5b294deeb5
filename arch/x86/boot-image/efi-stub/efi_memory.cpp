// The stub's memory from the firmware: the memory map, placement high and
// low (the stub picks the address from the map, then claims exactly it) and
// release. Every block is EfiLoaderData.
#include "efi_stub.h"

namespace {

// Reads the firmware's memory map and turns it into allocations at chosen addresses. The two
// searches, high and low, take a snapshot through efi_fetch_memory_map, walk it at the firmware's
// stride, claim a candidate address and free the snapshot before they return. The snapshot may be
// stale by the time a claim is made, so a refused claim is an ordinary outcome and the search goes
// on. All firmware calls go through the call context, which must be filled before anything here
// runs.
const char MSG_DESCRIPTOR_SIZE[] = "EFI stub: ERROR: Memory map descriptor size out of range\n";
const char MSG_MAP_UNSETTLED[] = "EFI stub: ERROR: Memory map keeps outgrowing its buffer\n";

constexpr uint64_t FIRST_MAP_REQUEST = 32 * sizeof(efi_memory_descriptor); // 1,280 bytes
constexpr uint64_t MAP_SLACK = sizeof(efi_memory_descriptor);            // one published descriptor
constexpr uint64_t GROWTH_SLACK = 4; // descriptors offered beyond an answer once the map has grown
// efi_info hands the descriptor size on in 32 bits.
constexpr uint64_t MAX_DESCRIPTOR_SIZE = 0xffffffffull;

// The firmware's descriptors may be longer than the struct, so plain array indexing would land
// inside a record; the index is scaled by the reported size instead.
const efi_memory_descriptor* descriptor_at(const efi_memory_descriptor* map, uint64_t descriptor_size,
                                           uint64_t i)
{
    return (const efi_memory_descriptor*)((const uint8_t*)map + i * descriptor_size);
}

// The lower bound keeps field reads inside one record and also rules out zero, by which the
// searches would otherwise divide.
bool usable_descriptor_size(uint64_t size)
{
    return size >= sizeof(efi_memory_descriptor) && size <= MAX_DESCRIPTOR_SIZE;
}

// The stride to plan room with: the firmware's, or the published record's
// when the firmware gave none that can be used.
uint64_t planning_stride(uint64_t reported)
{
    return usable_descriptor_size(reported) ? reported : sizeof(efi_memory_descriptor);
}

// The searches build masks from alignment - 1, so the alignment must be a power of two; 0 passes
// too, since it becomes 4 KiB here.
uint64_t raise_alignment(uint64_t alignment)
{
    return alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
}

efi_status_t claim(uint64_t pages, uint64_t address)
{
    // AllocateAddress takes exactly this page address or fails, so the value left in the local
    // copy need not be handed back.
    efi_physical_addr_t at = address;
    return efi_call(efi_context_get()->allocate_pages, AllocateAddress, EfiLoaderData, pages, &at);
}

void free_pool(void* buffer)
{
    efi_call(efi_context_get()->free_pool, buffer);
}

} // namespace

bool efi_size_to_pages(uint64_t size, uint64_t* pages)
{
    // Keeps the rounding sum from wrapping: 0xfffffffffffff000 is the largest size accepted. A
    // size of 4,097 gives 2 pages, and 0 gives 0 pages with true.
    if (size > EFI_ALL_ONES - EFI_PAGE_MASK)
        return false;
    *pages = (size + EFI_PAGE_MASK) / EFI_PAGE_SIZE;
    return true;
}

uint64_t efi_region_end(const efi_memory_descriptor* d)
{
    // Dividing the space left above the start avoids multiplying an untested page count, which
    // could wrap to a small, plausible end.
    uint64_t room = (EFI_ALL_ONES - d->physical_start) / EFI_PAGE_SIZE;
    if (d->number_of_pages > room)
        return EFI_ALL_ONES;
    return d->physical_start + d->number_of_pages * EFI_PAGE_SIZE;
}

efi_status_t efi_map_unsettled(struct efi_system_table* system_table)
{
    efi_print(system_table, MSG_MAP_UNSETTLED);
    return EFI_BUFFER_TOO_SMALL;
}

efi_status_t efi_fetch_memory_map_room(struct efi_system_table* system_table, uint64_t room,
                                       struct efi_map_buffer* m)
{
    struct efi_call_context* ctx = efi_context_get();
    // The firmware's stride is unknown before the first answer, so the room is planned with the
    // published 40-byte record. With room 0 the first buffer is 1,280 + 40 = 1,320 bytes.
    uint64_t request = FIRST_MAP_REQUEST + room * sizeof(efi_memory_descriptor);
    uint64_t slack = MAP_SLACK;
    uint64_t last_answer = 0;
    for (int tries = 0; tries < EFI_SETTLE_TRIES; tries++) {
        // A size the firmware reports near 2^64 cannot be asked for.
        if (request > EFI_ALL_ONES - slack)
            return EFI_OUT_OF_RESOURCES;
        request += slack;
        void* buffer = nullptr;
        efi_status_t status = efi_call(ctx->allocate_pool, EfiLoaderData, request, &buffer);
        if (status != EFI_SUCCESS)
            return status;
        // On input size is the buffer's capacity; on return it is the map's length, or the length
        // needed when the buffer was too small.
        uint64_t size = request, descriptor_size = 0, key = 0;
        uint32_t version = 0;
        status = efi_call(ctx->get_memory_map, &size, (efi_memory_descriptor*)buffer, &key, &descriptor_size,
                          &version);
        if (status == EFI_BUFFER_TOO_SMALL) {
            free_pool(buffer);
            // Room for one descriptor of the firmware's own size beyond its
            // answer (every allocation may add one), a few once the map is
            // seen to grow between answers.
            uint64_t stride = planning_stride(descriptor_size);
            // With 48-byte descriptors, a first answer of 1,440 leads to a request of 1,440 + 48 =
            // 1,488 when room is 0. If the next answer is 1,536, the map has grown, so the slack
            // becomes 4 * 48 and the request 1,728.
            slack = last_answer && size > last_answer ? GROWTH_SLACK * stride : stride;
            last_answer = size;
            if (size > EFI_ALL_ONES - room * stride)
                return EFI_OUT_OF_RESOURCES;
            request = size + room * stride;
            continue;
        }
        if (status != EFI_SUCCESS) {
            free_pool(buffer);
            return status;
        }
        // Every walk reads whole descriptors at this stride, and the kernel
        // is told it in 32 bits.
        if (!usable_descriptor_size(descriptor_size)) {
            free_pool(buffer);
            efi_print(system_table, MSG_DESCRIPTOR_SIZE);
            return EFI_UNSUPPORTED;
        }
        // The first test guards the subtraction in the second. With room 10 the first buffer is
        // 1,720 bytes; a map of thirty 48-byte descriptors takes 1,440 and leaves 280, short of
        // the 480 wanted, so the next request is 1,440 + 480 + 48 = 1,968.
        if (size > request || room * descriptor_size > request - size) {
            // It fits, but without the room asked for.
            free_pool(buffer);
            if (size > EFI_ALL_ONES - room * descriptor_size)
                return EFI_OUT_OF_RESOURCES;
            slack = descriptor_size;
            request = size + room * descriptor_size;
            continue;
        }
        // Only here does the buffer pass to the caller; the other ways out of the loop have freed
        // it or never got it. The capacity is recorded apart from the size so that a later refetch
        // can offer the whole buffer.
        m->map = (efi_memory_descriptor*)buffer;
        m->capacity = request;
        m->size = size;
        m->descriptor_size = descriptor_size;
        m->descriptor_version = version;
        m->key = key;
        return EFI_SUCCESS;
    }
    return efi_map_unsettled(system_table);
}

efi_status_t efi_refetch_memory_map(struct efi_system_table* system_table, struct efi_map_buffer* m)
{
    // Offers the full capacity, not the last map's size, so the map may grow into the spare room.
    // Nothing is allocated or freed, so this call does not itself change the map it reads.
    uint64_t size = m->capacity, descriptor_size = 0, key = 0;
    uint32_t version = 0;
    efi_status_t status =
        efi_call(efi_context_get()->get_memory_map, &size, m->map, &key, &descriptor_size, &version);
    if (status != EFI_SUCCESS)
        return status;
    if (!usable_descriptor_size(descriptor_size)) {
        efi_print(system_table, MSG_DESCRIPTOR_SIZE);
        return EFI_UNSUPPORTED;
    }
    // m's fields change only after both checks pass, though the buffer's contents may already have
    // been overwritten by then.
    m->size = size;
    m->descriptor_size = descriptor_size;
    m->descriptor_version = version;
    m->key = key;
    return EFI_SUCCESS;
}

efi_status_t efi_fetch_memory_map(struct efi_system_table* system_table, efi_memory_descriptor** map,
                                  uint64_t* map_size, uint64_t* descriptor_size, uint32_t* descriptor_version,
                                  uint64_t* map_key)
{
    struct efi_map_buffer m;
    efi_status_t status = efi_fetch_memory_map_room(system_table, 0, &m);
    if (status != EFI_SUCCESS)
        return status;
    *map = m.map;
    *map_size = m.size;
    *descriptor_size = m.descriptor_size;
    if (descriptor_version)
        *descriptor_version = m.descriptor_version;
    if (map_key)
        *map_key = m.key;
    return EFI_SUCCESS;
}

efi_status_t efi_alloc_high(struct efi_system_table* system_table, uint64_t size, uint64_t alignment,
                            uint64_t* address, uint64_t ceiling)
{
    efi_memory_descriptor* map;
    uint64_t map_size, descriptor_size;
    efi_status_t status = efi_fetch_memory_map(system_table, &map, &map_size, &descriptor_size, nullptr, nullptr);
    if (status != EFI_SUCCESS)
        return status;
    alignment = raise_alignment(alignment);
    uint64_t pages;
    status = EFI_NOT_FOUND;
    if (efi_size_to_pages(size, &pages)) {
        uint64_t n = map_size / descriptor_size;
        // Each round scans the whole snapshot for the highest candidate and tries to claim it. A
        // refusal lowers the ceiling to that address, so the next round looks only beneath it.
        for (;;) {
            uint64_t best = 0;
            for (uint64_t i = 0; i < n; i++) {
                const efi_memory_descriptor* d = descriptor_at(map, descriptor_size, i);
                if (d->type != EfiConventionalMemory || d->number_of_pages < pages)
                    continue;
                uint64_t start = d->physical_start;
                uint64_t end = efi_region_end(d);
                if (end > ceiling)
                    end = ceiling;
                // Clamping can put the end below the start of a region that lies wholly above the
                // ceiling; testing that first keeps end - start from wrapping.
                if (end < start || size > end - start)
                    continue;
                // Rounds down, so alignment only moves the block lower: end 0x7fff5000, size
                // 0x2800 and 4 KiB alignment give 0x7fff2800, then 0x7fff2000. Three pages are
                // claimed from there, up to 0x7fff5000.
                uint64_t candidate = (end - size) & ~(alignment - 1);
                // Zero in best means nothing was found, so address 0 can never be a candidate.
                // Rounding down may also have slipped below the region's start.
                if (candidate == 0 || candidate < start || candidate <= best)
                    continue;
                best = candidate;
            }
            if (best == 0)
                break;
            if (claim(pages, best) == EFI_SUCCESS) {
                *address = best;
                status = EFI_SUCCESS;
                break;
            }
            // Refused: look again wholly below the refused block.
            ceiling = best;
        }
    }
    free_pool(map);
    return status;
}

efi_status_t efi_alloc_low_within(struct efi_system_table* system_table, uint64_t size, uint64_t alignment,
                                  uint64_t floor, uint64_t ceiling, uint64_t* address)
{
    efi_memory_descriptor* map;
    uint64_t map_size, descriptor_size;
    efi_status_t status = efi_fetch_memory_map(system_table, &map, &map_size, &descriptor_size, nullptr, nullptr);
    if (status != EFI_SUCCESS)
        return status;
    alignment = raise_alignment(alignment);
    uint64_t pages;
    status = EFI_NOT_FOUND;
    uint64_t n = map_size / descriptor_size;
    if (efi_size_to_pages(size, &pages)) {
        // Takes the first region that fits and can be claimed, so the result is the lowest address
        // only if the map is in ascending order. After a refusal the search moves to the next
        // descriptor and does not try higher in the same one.
        for (uint64_t i = 0; i < n; i++) {
            const efi_memory_descriptor* d = descriptor_at(map, descriptor_size, i);
            if (d->type != EfiConventionalMemory || d->number_of_pages < pages)
                continue;
            // Any nonzero start below one page rounds up to the alignment, so a region at 0 yields
            // 0x1000 with 4 KiB alignment.
            uint64_t start = d->physical_start == 0 ? 8 : d->physical_start; // never hand out address 0
            if (start < floor)
                start = floor;
            uint64_t end = efi_region_end(d);
            if (end > ceiling)
                end = ceiling;
            // Without this test the rounding sum below could wrap past 2^64 to a low address.
            if (start > EFI_ALL_ONES - (alignment - 1))
                continue;
            uint64_t candidate = (start + alignment - 1) & ~(alignment - 1);
            // Rounding up can pass the end of the region, so that is tested before end - candidate
            // is formed. A start of 0x1234000 with 2 MiB alignment becomes 0x1400000.
            if (candidate < start || candidate > end || size > end - candidate)
                continue;
            if (claim(pages, candidate) == EFI_SUCCESS) {
                *address = candidate;
                status = EFI_SUCCESS;
                break;
            }
        }
    }
    free_pool(map);
    return status;
}

efi_status_t efi_alloc_low(struct efi_system_table* system_table, uint64_t size, uint64_t alignment,
                           uint64_t* address)
{
    // A floor of 0 and a ceiling of all ones leave both clamps without effect, since
    // efi_region_end never exceeds all ones.
    return efi_alloc_low_within(system_table, size, alignment, 0, EFI_ALL_ONES, address);
}

void efi_release_pages(struct efi_system_table*, uint64_t size, uint64_t address)
{
    uint64_t pages;
    // Pass the size the block was allocated with: it is rounded to pages by the same routine, so
    // the counts match.
    if (size == 0 || !efi_size_to_pages(size, &pages))
        return;
    efi_call(efi_context_get()->free_pages, address, pages);
}
