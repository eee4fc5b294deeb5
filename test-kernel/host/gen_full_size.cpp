// tk-gen-full-size OUT.S OUT.bin: the generated content of the full-size
// test kernel (tk_large_layout.h). Deterministic: the same bytes on every
// host, from a fixed seed and a generator of its own.
//
// OUT.bin holds the bytes of six regions, one per generated section; OUT.S
// places each region in its section (.incbin) and asks for the relocations
// of every kind the lists carry, and of the kinds they must leave alone, by
// .reloc at the fields, which the region's bytes leave zero:
//
//   region                  segment   contents
//   .text.gen               text      code-like: 32S immediates and absolute
//                                     operands (32-bit list), RIP-relative
//                                     operands to per-processor data and to the
//                                     absolute symbol (inverse list), calls,
//                                     %gs: operands (no list)
//   .rodata.gen             text      pointer tables (64-bit list), 32-bit
//                                     physical addresses (32-bit list),
//                                     strings and constants
//   .data.gen               data      structures with pointers (64-bit list)
//                                     and offsets or absolute values (no list)
//   .percpu.gen             percpu    counters and pointers out of the
//                                     segment (64-bit list), offsets (none)
//   .init.text.gen          init      code-like, as .text.gen
//   .init.data.gen          init      pointer tables
//
// The instruction-like bytes come from a vocabulary of common x86-64
// encodings with varied registers and small displacements, so that the
// whole compresses about as well as real code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tk_large_layout.h"

namespace {

// xorshift64*: the same sequence everywhere.
struct Random {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545f4914f6cdd1dull;
    }
    uint32_t below(uint32_t n) { return (uint32_t)((next() >> 32) % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

enum Region { TEXT, RODATA, DATA, PERCPU, INIT_TEXT, INIT_DATA, REGIONS };

struct RegionInfo {
    const char* label;
    const char* section;
    const char* flags;
    uint64_t size;
    bool moves; // linked in the kernel's top-2-GiB map
};

const RegionInfo regions[REGIONS] = {
    {"gen_text", ".text.gen", "ax", TK_GEN_TEXT_BYTES, true},
    {"gen_rodata", ".rodata.gen", "a", TK_GEN_RODATA_BYTES, true},
    {"gen_data", ".data.gen", "aw", TK_GEN_DATA_BYTES, true},
    {"gen_percpu", ".percpu.gen", "aw", TK_GEN_PERCPU_BYTES, false},
    {"gen_init_text", ".init.text.gen", "ax", TK_GEN_INIT_TEXT_BYTES, true},
    {"gen_init_data", ".init.data.gen", "aw", TK_GEN_INIT_DATA_BYTES, true},
};

// What a relocation points at.
struct Target {
    std::string symbol;
    uint64_t addend;
};

struct Reloc {
    uint64_t offset;
    const char* type;
    Target target;
    int64_t bias; // added to the addend (PC-relative fields count from their end)
};

struct Generator {
    Random rnd;
    std::vector<uint8_t> bytes[REGIONS];
    std::vector<Reloc> relocs[REGIONS];

    // A moving target: any region but the per-processor one, by size, at an
    // offset clustered around `near` when given (tables point at functions
    // close to each other).
    Target moving(uint64_t align, const Target* near = nullptr)
    {
        if (near && rnd.chance(70)) {
            for (int r = 0; r < REGIONS; ++r)
                if (near->symbol == regions[r].label) {
                    uint64_t span = 0x4000;
                    uint64_t base = near->addend > span ? near->addend - span : 0;
                    uint64_t off = base + rnd.below((uint32_t)(2 * span));
                    if (off >= regions[r].size)
                        off = regions[r].size - 1;
                    return {regions[r].label, off & ~(align - 1)};
                }
        }
        uint64_t total = 0;
        for (const RegionInfo& r : regions)
            if (r.moves)
                total += r.size;
        uint64_t pick = ((uint64_t)rnd.below((uint32_t)(total >> 4)) << 4);
        for (const RegionInfo& r : regions) {
            if (!r.moves)
                continue;
            if (pick < r.size)
                return {r.label, pick & ~(align - 1)};
            pick -= r.size;
        }
        return {regions[TEXT].label, 0};
    }
    Target percpu() { return {regions[PERCPU].label, (uint64_t)rnd.below((uint32_t)TK_GEN_PERCPU_BYTES - 8) & ~7ull}; }
    Target absolute() { return {"tk_abs_marker", (uint64_t)rnd.below(0x1000) & ~7ull}; }

    void put(Region r, std::initializer_list<uint8_t> b) { bytes[r].insert(bytes[r].end(), b); }
    void put_n(Region r, uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes[r].push_back((uint8_t)(v >> (8 * i)));
    }
    // A field the linker fills: zero bytes here, a .reloc in the source.
    void field(Region r, int width, const char* type, Target t, int64_t bias = 0)
    {
        relocs[r].push_back({bytes[r].size(), type, t, bias});
        put_n(r, 0, width);
    }

    // One ordinary instruction, or a few: moves between registers, loads and
    // stores with small displacements, arithmetic with small immediates,
    // compares and short jumps, pushes and pops, padding.
    void plain_instruction(Region r)
    {
        static const uint8_t disps[] = {0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50,
                                        0x60, 0x70, 0x78, 0x80, 0x88, 0x98, 0xa0, 0xa8, 0xe8, 0xf0, 0xf8};
        uint32_t reg = rnd.below(8), reg2 = rnd.below(8);
        uint8_t disp = disps[rnd.below(sizeof disps)];
        switch (rnd.below(20)) {
        case 0: case 1: case 2: put(r, {0x48, 0x89, (uint8_t)(0xc0 | reg2 << 3 | reg)}); break;      // mov r, r
        case 3: case 4: case 5: put(r, {0x48, 0x8b, (uint8_t)(0x40 | reg << 3 | (reg2 == 4 ? 3 : reg2)), disp}); break; // mov d8(r), r
        case 6: case 7: put(r, {0x48, 0x89, (uint8_t)(0x40 | reg << 3 | (reg2 == 4 ? 3 : reg2)), disp}); break;         // mov r, d8(r)
        case 8: put(r, {0x48, 0x83, (uint8_t)(0xc0 | reg), (uint8_t)(rnd.below(4) * 8)}); break;    // add imm8
        case 9: put(r, {0x48, 0x85, (uint8_t)(0xc0 | reg << 3 | reg)}); break;                    // test r, r
        case 10: put(r, {(uint8_t)(0x74 + rnd.below(2)), (uint8_t)(rnd.below(0x40) + 2)}); break;  // je/jne rel8
        case 11: put(r, {(uint8_t)(0x50 + reg)}); break;                                          // push
        case 12: put(r, {(uint8_t)(0x58 + reg)}); break;                                          // pop
        case 13: put(r, {0x31, (uint8_t)(0xc0 | reg << 3 | reg)}); break;                         // xor r32, r32
        case 14: put(r, {0x8b, (uint8_t)(0x40 | reg << 3 | (reg2 == 4 ? 3 : reg2)), disp}); break; // mov d8(r), r32
        case 15: put(r, {0x48, 0x39, (uint8_t)(0xc0 | reg2 << 3 | reg)}); break;                  // cmp r, r
        case 16: put(r, {0x0f, 0xb6, (uint8_t)(0x40 | reg << 3 | (reg2 == 4 ? 3 : reg2)), disp}); break; // movzbl
        case 17: put(r, {(uint8_t)(0xb8 + reg)}); put_n(r, rnd.below(0x100), 4); break;             // mov $imm, r32
        case 18: put(r, {0x48, 0x8d, (uint8_t)(0x40 | reg << 3 | (reg2 == 4 ? 3 : reg2)), disp}); break; // lea d8(r), r
        default: put(r, {0x0f, 0x1f, 0x44, 0x00, 0x00}); break;                                    // nopl
        }
    }

    // A function boundary: return, padding to 16 bytes, the prologue.
    void function_boundary(Region r)
    {
        put(r, {0x5d, 0xc3});
        while (bytes[r].size() % 16)
            bytes[r].push_back(0xcc);
        put(r, {0x55, 0x48, 0x89, 0xe5});
    }

    enum CodeRef { IMM32S, ABS32S, PC32_PERCPU, PC32_ABS, CALL, GS32S, ABS32, CODE_REFS };

    void code_reference(Region r, CodeRef kind)
    {
        uint8_t reg = (uint8_t)rnd.below(8);
        switch (kind) {
        case IMM32S: // movq $sym, %reg
            put(r, {0x48, 0xc7, (uint8_t)(0xc0 | reg)});
            field(r, 4, "R_X86_64_32S", moving(16));
            break;
        case ABS32S: // movq sym(,%reg,8), %rax
            put(r, {0x48, 0x8b, 0x04, (uint8_t)(0xc5 | (reg == 4 ? 0 : reg) << 3)});
            field(r, 4, "R_X86_64_32S", moving(8));
            break;
        case PC32_PERCPU: // leaq var(%rip), %reg
            put(r, {0x48, 0x8d, (uint8_t)(0x05 | reg << 3)});
            field(r, 4, "R_X86_64_PC32", percpu(), -4);
            break;
        case PC32_ABS:
            put(r, {0x48, 0x8d, (uint8_t)(0x05 | reg << 3)});
            field(r, 4, "R_X86_64_PC32", absolute(), -4);
            break;
        case CALL:
            put(r, {0xe8});
            field(r, 4, "R_X86_64_PLT32", moving(16), -4);
            break;
        case GS32S: // movq %gs:var, %rax
            put(r, {0x65, 0x48, 0x8b, 0x04, 0x25});
            field(r, 4, "R_X86_64_32S", percpu());
            break;
        case ABS32: // movl $abs, %reg
            put(r, {(uint8_t)(0xb8 + reg)});
            field(r, 4, "R_X86_64_32", absolute());
            break;
        default:
            break;
        }
    }

    // Basic blocks of plain instructions, made once: real code repeats its
    // idioms (the same prologues, loads of the same fields, the same tests),
    // so functions are drawn from them, the common ones more often.
    std::vector<std::vector<uint8_t>> blocks;
    void plain_block(Region r)
    {
        constexpr uint32_t POOL = 3200;
        if (blocks.empty()) {
            std::vector<uint8_t> saved;
            saved.swap(bytes[r]);
            for (uint32_t i = 0; i < POOL; ++i) {
                bytes[r].clear();
                uint32_t n = 2 + rnd.below(6);
                for (uint32_t k = 0; k < n; ++k)
                    plain_instruction(r);
                blocks.push_back(bytes[r]);
            }
            saved.swap(bytes[r]);
        }
        const std::vector<uint8_t>& b = blocks[rnd.below(rnd.below(POOL) + 1)];
        bytes[r].insert(bytes[r].end(), b.begin(), b.end());
    }

    // Code: functions of plain instructions with the references spread evenly.
    void code(Region r, const uint32_t (&counts)[CODE_REFS])
    {
        uint32_t left[CODE_REFS];
        uint64_t total = 0;
        for (int k = 0; k < CODE_REFS; ++k)
            total += left[k] = counts[k];
        const uint64_t size = regions[r].size, reserve = 16 * 1024;
        put(r, {0x55, 0x48, 0x89, 0xe5});
        while (bytes[r].size() + reserve < size) {
            uint64_t room = size - reserve - bytes[r].size();
            // Bytes per reference still to place, so the last lands near the end.
            uint64_t gap = total ? room / (total + 1) : room;
            uint64_t until = bytes[r].size() + gap / 2 + rnd.below((uint32_t)gap + 1);
            while (bytes[r].size() < until && bytes[r].size() + reserve < size) {
                if (rnd.chance(8))
                    function_boundary(r);
                else if (rnd.chance(10))
                    plain_instruction(r);
                else
                    plain_block(r);
            }
            if (total) {
                uint32_t pick = rnd.below((uint32_t)total);
                int k = 0;
                while (pick >= left[k])
                    pick -= left[k++];
                code_reference(r, (CodeRef)k);
                --left[k];
                --total;
            }
        }
        while (total) { // what the gaps did not take
            for (int k = 0; k < CODE_REFS; ++k)
                while (left[k]) {
                    code_reference(r, (CodeRef)k);
                    --left[k];
                    --total;
                }
        }
        while (bytes[r].size() < size)
            bytes[r].push_back(0xcc);
    }

    void string(Region r)
    {
        static const char* const words[] = {"device", "driver", "memory", "page", "cpu", "irq", "timer", "bus",
                                            "failed", "error", "invalid", "%s", "%d", "%lx", "not", "found",
                                            "init", "probe", "reset", "queue", "buffer", "table", ": ", "\n"};
        int n = 2 + (int)rnd.below(6);
        for (int i = 0; i < n; ++i) {
            const char* w = words[rnd.below(sizeof words / sizeof words[0])];
            while (*w)
                bytes[r].push_back((uint8_t)*w++);
            if (i + 1 < n)
                bytes[r].push_back(' ');
        }
        bytes[r].push_back(0);
    }

    void align(Region r, uint64_t a)
    {
        while (bytes[r].size() % a)
            bytes[r].push_back(0);
    }

    // Tables and structures: runs of pointers (64-bit list), optional 32-bit
    // physical addresses, strings, small numbers, and in data pointers that
    // no list may move (absolute values, per-processor offsets).
    struct TableMix {
        uint32_t list64, phys32, abs64, percpu64;
        bool strings;
    };

    void tables(Region r, TableMix mix)
    {
        uint64_t total = mix.list64 + mix.phys32 + mix.abs64 + mix.percpu64;
        const uint64_t size = regions[r].size, reserve = 1024;
        while (total && bytes[r].size() + reserve < size) {
            uint64_t room = size - reserve - bytes[r].size();
            // A run of fields, then something else.
            uint32_t run = 1 + rnd.below(24);
            if (run > total)
                run = (uint32_t)total;
            uint64_t per = room / (total + 1);
            uint64_t other = run * (per > 8 ? per - 8 : 0);
            uint64_t until = bytes[r].size() + other / 2 + rnd.below((uint32_t)other + 1);
            // Never so much that the fields still to come would not fit.
            const uint64_t keep = 16 * total + 64;
            if (until + keep > size - reserve)
                until = size - reserve > keep ? size - reserve - keep : 0;
            while (bytes[r].size() < until) {
                uint32_t what = rnd.below(10);
                if (mix.strings && what < 4) {
                    string(r);
                } else if (what < 7) {
                    align(r, 4);
                    put_n(r, rnd.chance(50) ? rnd.below(16) : rnd.below(0x10000), 4);
                } else {
                    align(r, 8);
                    put_n(r, 0, 8);
                }
            }
            align(r, 8);
            Target last = moving(16);
            for (uint32_t i = 0; i < run && total; ++i, --total) {
                uint64_t pick = rnd.below((uint32_t)total);
                if (pick < mix.list64) {
                    last = moving(16, &last);
                    field(r, 8, "R_X86_64_64", last);
                    --mix.list64;
                } else if ((pick -= mix.list64) < mix.phys32) {
                    Target t = moving(16, &last);
                    t.addend -= 0xffffffff80000000ull; // the physical address
                    field(r, 4, "R_X86_64_32", t);
                    put_n(r, 0, 4);
                    --mix.phys32;
                } else if ((pick -= mix.phys32) < mix.abs64) {
                    field(r, 8, "R_X86_64_64", absolute());
                    --mix.abs64;
                } else {
                    field(r, 8, "R_X86_64_64", percpu());
                    --mix.percpu64;
                }
            }
        }
        if (total) {
            std::fprintf(stderr, "tk-gen-full-size: %s: %llu references did not fit\n", regions[r].section,
                         (unsigned long long)total);
            std::exit(1);
        }
        // The rest as the rest of such a region: numbers and strings.
        while (bytes[r].size() + 64 < size) {
            if (mix.strings && rnd.chance(40))
                string(r);
            else
                put_n(r, rnd.chance(50) ? rnd.below(16) : rnd.below(0x10000), 4);
        }
        while (bytes[r].size() < size)
            bytes[r].push_back(0);
    }
};

bool write_all(const char* path, const std::string& text)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tk-gen-full-size OUT.S OUT.bin\n");
        return 2;
    }
    Generator g;
    // The 32-bit list: 32S in code and 32-bit physical addresses; the inverse
    // list: RIP-relative to per-processor data and to the absolute symbol;
    // calls, %gs: operands and absolute immediates go to no list.
    constexpr uint32_t RODATA_PHYS32 = 1000, INIT_IMM32S = 2500, INIT_PC32_PERCPU = 150;
    constexpr uint32_t TEXT_32S = TK_GEN_LIST32 - RODATA_PHYS32 - INIT_IMM32S;
    constexpr uint32_t TEXT_PC32_ABS = 200, TEXT_PC32_PERCPU = TK_GEN_INVERSE - TEXT_PC32_ABS - INIT_PC32_PERCPU;
    const uint32_t text_refs[Generator::CODE_REFS] = {TEXT_32S * 3 / 4, TEXT_32S - TEXT_32S * 3 / 4, TEXT_PC32_PERCPU,
                                                      TEXT_PC32_ABS, 6000, 3000, 300};
    const uint32_t init_refs[Generator::CODE_REFS] = {INIT_IMM32S, 0, INIT_PC32_PERCPU, 0, 800, 200, 0};
    g.code(TEXT, text_refs);
    g.code(INIT_TEXT, init_refs);
    // The 64-bit list: pointers in every segment.
    constexpr uint32_t DATA64 = 25000, PERCPU64 = 1000, INIT64 = 7000;
    g.tables(RODATA, {TK_GEN_LIST64 - DATA64 - PERCPU64 - INIT64, RODATA_PHYS32, 0, 0, true});
    g.tables(DATA, {DATA64, 0, 300, 300, false});
    g.tables(PERCPU, {PERCPU64, 0, 0, 200, false});
    g.tables(INIT_DATA, {INIT64, 0, 0, 0, true});

    std::string bin, s;
    s += "/* Made by tk-gen-full-size: the full-size test kernel's generated content. */\n";
    uint64_t at = 0;
    for (int r = 0; r < REGIONS; ++r) {
        const RegionInfo& info = regions[r];
        s += std::string("    .section ") + info.section + ", \"" + info.flags + "\"\n";
        s += "    .balign 16\n";
        s += std::string(info.label) + ":\n";
        s += "    .incbin \"" + std::string(argv[2]).substr(std::string(argv[2]).find_last_of('/') + 1) + "\", " +
             hex(at) + ", " + hex(g.bytes[r].size()) + "\n";
        bin.append(g.bytes[r].begin(), g.bytes[r].end());
        at += g.bytes[r].size();
    }
    for (int r = 0; r < REGIONS; ++r)
        for (const Reloc& rl : g.relocs[r]) {
            uint64_t addend = rl.target.addend + (uint64_t)rl.bias;
            s += "    .reloc " + std::string(regions[r].label) + "+" + hex(rl.offset) + ", " + rl.type + ", " +
                 rl.target.symbol + (((int64_t)addend < 0) ? "-" + hex(0 - addend) : "+" + hex(addend)) + "\n";
        }
    if (!write_all(argv[2], bin) || !write_all(argv[1], s)) {
        std::fprintf(stderr, "tk-gen-full-size: cannot write %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
