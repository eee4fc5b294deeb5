// Physical memory for the report: the low 4 GiB are mapped one to one by
// the early page tables; a range above is mapped by adding its gigabytes,
// identity-mapped with 2 MiB pages, from a small pool of tables.
#include "tk_phys.h"

#include "tk_hw.h"
#include "tk_kernel.h"
#include "tk_layout.h"

namespace {
constexpr uint64_t LOW_LIMIT = TK_4G;
constexpr int POOL_PDS = 4;
constexpr int POOL_PDPTS = 2;
constexpr uint64_t ENTRY_PRESENT = 1;
constexpr uint64_t ADDRESS_MASK = 0x000ffffffffff000;

alignas(4096) uint64_t pool_pd[POOL_PDS][512];
alignas(4096) uint64_t pool_pdpt[POOL_PDPTS][512];
int pds_used, pdpts_used;

// Our own tables are part of the kernel image: physical <-> virtual by the
// distance between where it runs and where it is mapped.
uint64_t to_phys(const void* p) { return (uint64_t)p - tk_self.virt + tk_self.load; }
uint64_t* to_virt(uint64_t phys) { return (uint64_t*)(phys - tk_self.load + tk_self.virt); }

// Maps the gigabyte containing addr one to one. Returns 0 or -1.
int map_gigabyte(uint64_t addr)
{
    if (addr >= TK_ADDRESS_LIMIT)
        return -1;
    uint64_t* pml4e = &tk_pml4[addr >> 39];
    if (!(*pml4e & ENTRY_PRESENT)) {
        if (pdpts_used == POOL_PDPTS)
            return -1;
        uint64_t* t = pool_pdpt[pdpts_used++];
        *pml4e = to_phys(t) | TK_PTE_TABLE;
    }
    uint64_t* pdpt = to_virt(*pml4e & ADDRESS_MASK);
    uint64_t* pdpte = &pdpt[(addr >> 30) & 511];
    if (*pdpte & ENTRY_PRESENT)
        return 0;
    if (pds_used == POOL_PDS)
        return -1;
    uint64_t* pd = pool_pd[pds_used++];
    uint64_t base = addr & ~(uint64_t)(TK_1G - 1);
    for (int i = 0; i < 512; ++i)
        pd[i] = (base + (uint64_t)i * TK_PAGE_2M) | TK_PDE_LARGE;
    *pdpte = to_phys(pd) | TK_PTE_TABLE;
    tk_write_cr3(tk_read_cr3());
    return 0;
}
} // namespace

const void* tk_phys(uint64_t addr, uint64_t len)
{
    if (len == 0)
        len = 1;
    uint64_t last = addr + len - 1;
    if (last < addr)
        return nullptr;
    if (last < LOW_LIMIT)
        return (const void*)addr;
    for (uint64_t g = addr & ~(uint64_t)(TK_1G - 1); g <= last; g += TK_1G)
        if (g >= LOW_LIMIT && map_gigabyte(g) < 0)
            return nullptr;
    return (const void*)addr;
}
