// Host far memory: see hw/far.h.
#include "hw/far.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace host {
namespace {
FarMemory* memory_ptr()
{
    // Created on first use and never freed, so it outlives every static object that might still
    // use it.
    static FarMemory* m = new FarMemory();
    return m;
}
// Objects handed out as setup-segment offsets: window n holds objects[n-1].
std::vector<const void*>& windows()
{
    static std::vector<const void*> w;
    return w;
}
} // namespace

FarMemory& far_memory() { return *memory_ptr(); }

void reset_far_memory()
{
    FarMemory& m = far_memory();
    std::memset(m.bytes, 0, sizeof m.bytes);
    m.a20 = false;
    m.ds = 0x1000;
    m.fs = 0;
    m.gs = 0;
    m.program_end = 0x5120;
    // Offsets from setup_offset die here: setup_pointer aborts on them until their window number
    // is handed out again, perhaps for another object.
    windows().clear();
}

uint8_t FarMemory::read8(uint32_t a) const
{
    // Addresses from linear() always pass, as ffff:ffff gives at most 0x10ffef; only a raw address
    // can end the test here.
    if (a >= size) {
        std::fprintf(stderr, "far memory: read at %#x beyond the fake's memory\n", a);
        std::abort();
    }
    return bytes[a];
}
void FarMemory::write8(uint32_t a, uint8_t v)
{
    if (a >= size) {
        std::fprintf(stderr, "far memory: write at %#x beyond the fake's memory\n", a);
        std::abort();
    }
    bytes[a] = v;
}
uint32_t FarMemory::read32(uint32_t a) const
{
    // The top byte is widened before its shift, since 0x80 << 24 does not fit in a signed int.
    return read8(a) | read8(a + 1) << 8 | read8(a + 2) << 16 | (uint32_t)read8(a + 3) << 24;
}
void FarMemory::write32(uint32_t a, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        write8(a + i, (uint8_t)(v >> (8 * i)));
}
void FarMemory::copy_in(uint16_t seg, uint32_t off, const void* src, size_t n)
{
    // The setup segment takes the full 32-bit offset, because its upper half selects the object's
    // window. This copy skips the A20 fold and the 64 KiB wrap, so all n bytes must lie within the
    // object.
    if (seg == ds) {
        std::memcpy(setup_pointer(off), src, n);
        return;
    }
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // Byte by byte, because the offset wraps within the segment: after seg:ffff comes seg:0000,
    // and each address folds at 1 MiB while A20 is off.
    for (size_t i = 0; i < n; i++)
        write8(linear(seg, (uint16_t)(off + i)), s[i]);
}
void FarMemory::copy_out(uint16_t seg, uint32_t off, void* dst, size_t n)
{
    if (seg == ds) {
        std::memcpy(dst, setup_pointer(off), n);
        return;
    }
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = read8(linear(seg, (uint16_t)(off + i)));
}
} // namespace host

using host::far_memory;

uint16_t read_ds(void) { return far_memory().ds; }
uint16_t read_fs(void) { return far_memory().fs; }
uint16_t read_gs(void) { return far_memory().gs; }
void set_fs(uint16_t seg) { far_memory().fs = seg; }
void set_gs(uint16_t seg) { far_memory().gs = seg; }

namespace {
// Assembles n bytes, lowest first, so 34 12 reads as 0x1234. It always uses the flat memory, even
// when seg equals DS, so objects behind setup_offset windows are not seen through FS or GS.
uint32_t rd(uint16_t seg, uint16_t off, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v |= (uint32_t)far_memory().read8(far_memory().linear(seg, (uint16_t)(off + i))) << (8 * i);
    return v;
}
void wr(uint16_t seg, uint16_t off, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        far_memory().write8(far_memory().linear(seg, (uint16_t)(off + i)), (uint8_t)(v >> (8 * i)));
}
} // namespace

uint8_t rdfs8(uint16_t off) { return (uint8_t)rd(far_memory().fs, off, 1); }
uint16_t rdfs16(uint16_t off) { return (uint16_t)rd(far_memory().fs, off, 2); }
uint32_t rdfs32(uint16_t off) { return rd(far_memory().fs, off, 4); }
void wrfs8(uint8_t v, uint16_t off) { wr(far_memory().fs, off, v, 1); }
void wrfs16(uint16_t v, uint16_t off) { wr(far_memory().fs, off, v, 2); }
void wrfs32(uint32_t v, uint16_t off) { wr(far_memory().fs, off, v, 4); }
uint8_t rdgs8(uint16_t off) { return (uint8_t)rd(far_memory().gs, off, 1); }
uint16_t rdgs16(uint16_t off) { return (uint16_t)rd(far_memory().gs, off, 2); }
uint32_t rdgs32(uint16_t off) { return rd(far_memory().gs, off, 4); }
void wrgs8(uint8_t v, uint16_t off) { wr(far_memory().gs, off, v, 1); }
void wrgs16(uint16_t v, uint16_t off) { wr(far_memory().gs, off, v, 2); }
void wrgs32(uint32_t v, uint16_t off) { wr(far_memory().gs, off, v, 4); }

// Window numbers start at 1, leaving 0 for DS:off: the first object gets 0x10000, the second
// 0x20000. The same pointer gets the same offset again, but a pointer into the middle of a known
// object opens a window of its own. Only the address is stored, so the object must outlive its
// offset.
uint32_t setup_offset(const void* p)
{
    auto& w = host::windows();
    for (size_t i = 0; i < w.size(); i++)
        if (w[i] == p)
            return (uint32_t)(i + 1) << 16;
    w.push_back(p);
    return (uint32_t)w.size() << 16;
}

void* setup_pointer(uint32_t off)
{
    auto& w = host::windows();
    uint32_t window = off >> 16;
    // Plain setup-segment offset: with DS 0x1000, offset 0x20 is byte 0x10020 of the flat memory,
    // whatever the A20 state.
    if (window == 0) {
        host::FarMemory& m = far_memory();
        return &m.bytes[((uint32_t)m.ds << 4) + off];
    }
    if (window > w.size()) {
        std::fprintf(stderr, "setup_pointer: offset %#x was never handed out by setup_offset\n", off);
        std::abort();
    }
    // Offset 0x20005 is five bytes into the second object. The const is dropped because copy_in
    // writes through this pointer.
    return const_cast<uint8_t*>(static_cast<const uint8_t*>(w[window - 1])) + (off & 0xffff);
}

uint32_t setup_program_end(void) { return far_memory().program_end; }

uint32_t setup_linear_base(void) { return (uint32_t)far_memory().ds << 4; }
