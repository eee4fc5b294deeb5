// The test loader's own command line: which entry of the image to use and how
// to prepare the machine and the boot-parameters page for it.
//
//   entry=32|64|16     boot32_entry (default), boot64_entry, or the real-mode
//                      setup program at offset 0x200 of its segment
//   load=ADDR          where the protected-mode part goes (default 0x1000000,
//                      for entry=16 the header's code32_start); above 4 GiB
//                      only for entry=64, which copies it there in long mode
//   align=VALUE        kernel_alignment written into the page
//   keepseg            set the keep-segments flag (entry=32)
//   sentinel           leave the sentinel at 0xff and stray bytes in the
//                      regions a careless loader fills
//   setupdata[=A:B..]  chain setup_data records (in the loader's memory, or
//                      at the addresses given)
//   setupdata_loop     the last record's next points back at the first: a
//                      chain that never ends
//   setupdata_head=ADDR  the header's setup_data holds ADDR (64-bit) and no
//                      record is written: a pointer to where none can be
//   cmdline="..."      the image's command line (cmdline=word also works);
//                      without it, the image's module string after the file
//                      name is the command line
//   cmdline_at=ADDR    put the command line there instead of the loader's buffer
//   initrd_at=ADDR     move the initrd (the second module) there
//   a20=open|closed    A20 state when the setup program is entered (entry=16)
//   oldcl=OFFSET       old command-line protocol: magic 0xa33f at offset 0x20
//                      and OFFSET at 0x22 of the loaded first sector
//   decoy=OFFSET       old-protocol magic and OFFSET with a different text
//                      there, while cmd_line_ptr holds the real command line
//                      (the setup must ignore the old fields)
//   seg=SEGMENT        setup segment (entry=16, default 0x1000)
//   otherstack         enter the setup with SS:SP = 0x0700:0x0f00, not in its
//                      own segment
//   noheap             leave the heap flag clear (entry=16)
//   pagetables=A[:B..] put the long-mode page tables (entry=64) at these
//                      4 KiB-aligned addresses, in the order PML4, directory
//                      pointer table, page directories; tables without an
//                      address of their own follow the last one given
//   unmap_low          leave the first 2 MiB out of the identity map
//                      (entry=64): a loader need only map what the image,
//                      the page and the output use
//   ram_short=N        the page's map ends usable RAM N bytes before
//                      target + init_size (entry=32|64; 0: exactly there),
//                      though the machine has more
#pragma once

#include <stdint.h>

enum class entry_kind { boot32, boot64, setup16 };

constexpr int MAX_SETUP_DATA_RECORDS = 64;

// The long-mode identity map: 0 up to IDENTITY_MAP_GIB GiB in 2 MiB pages,
// one PML4, one directory pointer table and a page directory per GiB.
constexpr uint32_t IDENTITY_MAP_GIB = 8;
constexpr int PAGE_TABLE_COUNT = 2 + (int)IDENTITY_MAP_GIB;
constexpr uint32_t PAGE_TABLE_SIZE = 4096;

struct loader_options {
    entry_kind entry = entry_kind::boot32;
    uint64_t load = 0;            // 0: the entry's default
    uint32_t align = 0;           // 0: the image's own kernel_alignment
    bool keep_segments = false;
    bool sentinel = false;
    int setup_data_count = 0;     // records to chain
    uint32_t setup_data_at[MAX_SETUP_DATA_RECORDS] = {}; // 0: in the loader's memory
    bool setup_data_loop = false; // the last record points at the first
    bool has_setup_data_head = false;
    uint64_t setup_data_head = 0; // the header's pointer, no record behind it
    bool has_cmdline = false;
    const char* cmdline = nullptr; // points into the parsed text, not NUL-terminated
    uint32_t cmdline_len = 0;
    uint32_t cmdline_at = 0;
    uint32_t initrd_at = 0;
    bool a20_closed = false;
    bool old_cmdline = false;
    uint16_t old_cmdline_offset = 0;
    bool decoy_cmdline = false;       // old fields set, but cmd_line_ptr wins
    bool other_stack = false;
    uint16_t setup_seg = 0x1000;
    bool no_heap = false;
    int page_table_count = 0;     // 0: the tables stay in the loader's memory
    uint32_t page_table_at[PAGE_TABLE_COUNT] = {};
    bool unmap_low = false;       // the first 2 MiB not mapped (entry=64)
    bool has_ram_short = false;   // usable RAM ends ram_short bytes before target + init_size
    uint32_t ram_short = 0;
};

// Parses the whitespace-separated words of text (up to its NUL). Returns 0,
// or -1 with *bad pointing at the first word that is not understood.
int parse_loader_options(const char* text, loader_options* out, const char** bad);

// Where table `index` (0 the PML4, 1 the directory pointer table, 2 + i the
// directory of GiB i) goes: its own address, or the page after the previous
// table's. 0 when the option was not given.
uint32_t page_table_address(const loader_options& o, int index);

// Reads a number: 0x-prefixed hexadecimal or decimal, the whole of [s, end).
// Returns 0 and the value, or -1.
int parse_number(const char* s, const char* end, uint64_t* value);
