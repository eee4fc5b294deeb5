// The boot heap: a 64 KiB bump allocator for the gzip reader and the ELF
// placement. Blocks are never reused one by one; when the last one handed out
// is released the whole heap is free again.
#include "decompressor.h"

uint8_t* boot_heap_start;
uint8_t* boot_heap_end;

namespace {
uint8_t* boot_heap_next;  // next free byte; null: heap not used yet
int32_t boot_heap_count;  // blocks handed out and not yet released
} // namespace

void* heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t start = (uintptr_t)(boot_heap_next ? boot_heap_next : boot_heap_start);
    start = (start + 3) & ~(uintptr_t)3;
    uintptr_t next = start + (uint32_t)size;
    // A block may not reach the heap's last byte.
    if (next >= (uintptr_t)boot_heap_end)
        return nullptr;
    boot_heap_next = (uint8_t*)next;
    boot_heap_count++;
    return (void*)start;
}

void heap_free(void* block)
{
    (void)block;
    if (--boot_heap_count == 0)
        boot_heap_next = boot_heap_start;
}

void heap_reset(void)
{
    boot_heap_next = nullptr;
    boot_heap_count = 0;
}
