#include "tk_report.h"

#include "tk_crc32.h"
#include "tk_serial.h"
#include "tk_phys.h"

namespace {
// FAIL reasons, in the order they are looked for.
constexpr const char* FAIL_NO_PAGE      = "boot_params unmapped";
constexpr const char* FAIL_SENTINEL     = "sentinel not cleared";
constexpr const char* FAIL_E820_COUNT   = "e820_entries above 128";
constexpr const char* FAIL_CMDLINE      = "cmdline unmapped";
constexpr const char* FAIL_INITRD       = "initrd unmapped";
constexpr const char* FAIL_SETUP_DATA   = "setup_data unmapped";
constexpr const char* FAIL_SETUP_ENDLESS = "setup_data chain does not end";

// The initrd is checksummed in pieces so that an initrd above 4 GiB needs
// at most two mapped gigabytes at a time.
constexpr uint64_t INITRD_CHUNK = 0x100000;

struct line {
    explicit line(const char* key)
    {
        serial_puts("tk: ");
        serial_puts(key);
        serial_putc('=');
    }
    ~line() { serial_putc('\n'); }
    line& hex(uint64_t v) { serial_hex(v); return *this; }
    line& comma() { serial_putc(','); return *this; }
    line& text(const char* s) { serial_puts(s); return *this; }
};

void note(const char*& first, const char* reason)
{
    if (!first)
        first = reason;
}

void report_cmdline(const boot_params* bp, const char*& fail)
{
    uint64_t addr = boot_cmdline_address(bp);
    line("cmdline_ptr").hex(addr);
    line l("cmdline");
    if (!addr)
        return;
    for (uint32_t i = 0; i < TK_CMDLINE_MAX; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(tk_phys(addr + i, 1));
        if (!p) {
            note(fail, FAIL_CMDLINE);
            return;
        }
        uint8_t c = *p;
        if (!c)
            return;
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            serial_putc((char)c);
        } else {
            serial_puts("\\x");
            serial_putc("0123456789abcdef"[c >> 4]);
            serial_putc("0123456789abcdef"[c & 0xf]);
        }
    }
}

void report_e820(const boot_params* bp, const char*& fail)
{
    line("e820_entries").hex(bp->e820_entries);
    uint32_t n = bp->e820_entries;
    if (n > E820_MAX_ENTRIES) {
        note(fail, FAIL_E820_COUNT);
        n = E820_MAX_ENTRIES;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const e820_entry& e = bp->e820_map[i];
        line("e820").hex(e.addr).comma().hex(e.size).comma().hex(e.type);
    }
}

void report_screen(const boot_params* bp)
{
    const screen_info& s = bp->screen_info;
    line l("screen");
    l.hex(s.orig_video_mode).comma().hex(s.orig_video_cols).comma().hex(s.orig_video_lines)
        .comma().hex(s.orig_video_isVGA).comma().hex(s.orig_video_points)
        .comma().hex(s.orig_x).comma().hex(s.orig_y)
        .comma().hex(s.lfb_base).comma().hex(s.lfb_size)
        .comma().hex(s.lfb_width).comma().hex(s.lfb_height).comma().hex(s.lfb_depth)
        .comma().hex(s.lfb_linelength)
        .comma().hex(s.red_size).comma().hex(s.red_pos)
        .comma().hex(s.green_size).comma().hex(s.green_pos)
        .comma().hex(s.blue_size).comma().hex(s.blue_pos)
        .comma().hex(s.rsvd_size).comma().hex(s.rsvd_pos)
        .comma().hex(s.pages).comma().hex(s.capabilities);
}

void report_efi(const boot_params* bp)
{
    const efi_info& e = bp->efi_info;
    uint64_t systab = ((uint64_t)e.efi_systab_hi << 32) | e.efi_systab;
    uint64_t memmap = ((uint64_t)e.efi_memmap_hi << 32) | e.efi_memmap;
    line("efi").hex(e.efi_loader_signature).comma().hex(systab).comma().hex(memmap)
        .comma().hex(e.efi_memmap_size).comma().hex(e.efi_memdesc_size)
        .comma().hex(e.efi_memdesc_version);
}

void report_initrd(const boot_params* bp, const char*& fail)
{
    uint64_t addr = boot_ramdisk_address(bp);
    uint64_t size = boot_ramdisk_size(bp);
    uint32_t crc = 0;
    for (uint64_t done = 0; done < size;) {
        uint64_t n = size - done < INITRD_CHUNK ? size - done : INITRD_CHUNK;
        const void* p = tk_phys(addr + done, n);
        if (!p) {
            note(fail, FAIL_INITRD);
            break;
        }
        crc = crc32_update(crc, p, n);
        done += n;
    }
    line("initrd").hex(addr).comma().hex(size).comma().hex(crc);
}

void report_setup_data(const boot_params* bp, const char*& fail)
{
    uint64_t addr = bp->hdr.setup_data;
    for (int i = 0; addr; ++i) {
        if (i == TK_SETUP_DATA_MAX) {
            note(fail, FAIL_SETUP_ENDLESS);
            return;
        }
        const setup_data* sd = static_cast<const setup_data*>(tk_phys(addr, sizeof(setup_data)));
        if (!sd) {
            note(fail, FAIL_SETUP_DATA);
            return;
        }
        line("setup_data").hex(sd->type).comma().hex(sd->len);
        addr = sd->next;
    }
}
} // namespace

bool tk_report(const boot_params* bp, const tk_run& run)
{
    const char* fail = nullptr;
    line("load").hex(run.load);
    line("virt").hex(run.virt);
    line("boot_params").hex(run.boot_params_addr);
    note(fail, run.placement_fault);
    if (bp) {
        line("loader").hex(bp->hdr.type_of_loader);
        line("loadflags").hex(bp->hdr.loadflags);
        line("vid_mode").hex(bp->hdr.vid_mode);
        report_cmdline(bp, fail);
        report_e820(bp, fail);
        line("alt_mem_k").hex(bp->alt_mem_k);
        line("ext_mem_k").hex(bp->screen_info.ext_mem_k);
        report_screen(bp);
        report_efi(bp);
        report_initrd(bp, fail);
        report_setup_data(bp, fail);
        line("sentinel").hex(bp->sentinel);
        if (bp->sentinel)
            note(fail, FAIL_SENTINEL);
    } else {
        note(fail, FAIL_NO_PAGE);
    }
    line("target").hex(run.target);
    line("reloc_fields").hex(run.reloc_fields);
    line("reloc").text(run.reloc_fault ? run.reloc_fault : run.unrelocated ? "unrelocated" : "ok");
    if (run.reloc_fault && run.reloc_field.kind)
        line("reloc_fault").hex(run.reloc_field.address).comma().hex(run.reloc_field.got).comma()
            .hex(run.reloc_field.want);
    if (run.reloc_fault && !fail) {
        serial_puts("tk: FAIL reloc ");
        serial_puts(run.reloc_fault);
        serial_putc('\n');
        return false;
    }
    if (fail) {
        serial_puts("tk: FAIL ");
        serial_puts(fail);
        serial_putc('\n');
        return false;
    }
    serial_puts("tk: PASS\n");
    return true;
}
