// The setup program's main sequence: the order of its steps and BIOS calls,
// the header copy, the old command-line protocol, the heap rule and the
// debug notice.
#include "main_stubs.h"
#include "setup_layout.h"
#include "support.h"

namespace {

// Sets up a PC on which setup_main runs through to the protected-mode jump without printing
// anything. Each test then changes the one thing it is about, calls run() and looks at the event
// list, the screen or boot_params.
class MainSequence : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        // The stubs are global, and one test lowers the processor level, so the default of 64 is
        // put back before each test.
        main_stubs = MainStubs{};
        host::far_memory().a20 = true;
        header().loadflags = LOADED_HIGH | CAN_USE_HEAP;
        // setup_heap adds 0x200 to this field, so the loader's heap end is 0x9000, level with the
        // stack pointer below. The stack reserve then decides where the heap ends.
        header().heap_end_ptr = 0x9000 - 0x200;
        header().setup_move_size = 0x8000;
        header().code32_start = 0x100000;
        bios.stack_pointer = 0x9000;
    }
    // The header as the loader left it in the setup segment.
    setup_header& header() { return *static_cast<setup_header*>(setup_pointer(SETUP_HEADER_OFFSET)); }
    void put_cmdline(uint32_t linear, const char* text)
    {
        // Running up to and including strlen copies the final NUL too.
        for (size_t i = 0; i <= std::strlen(text); i++)
            host::far_memory().write8(linear + (uint32_t)i, (uint8_t)text[i]);
    }
    void set_first_sector_word(uint32_t off, uint16_t v)
    {
        // The offset counts from the start of the setup segment, and the word is stored low byte
        // first.
        uint8_t* p = static_cast<uint8_t*>(setup_pointer(off));
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)(v >> 8);
    }
    // Runs setup_main to its end: the jump, or a halt (true).
    bool run()
    {
        // setup_main has no normal way out: the scripted PC throws at the jump and at a halt. The
        // jump record is kept for the test to inspect, and a plain return is reported as a
        // failure.
        try {
            setup_main();
        } catch (const host::ProtectedModeEntered& e) {
            jump = e;
            return false;
        } catch (const host::SetupHalted&) {
            return true;
        }
        ADD_FAILURE() << "setup_main returned";
        return true;
    }
    // Leaves out screen output (int 10) and port traffic, which would bury the sequence. What
    // stays is the other BIOS calls, the stubs' entries, cli, the table loads, the jump and a
    // halt.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const auto& e : bios.events)
            if (e.rfind("int 10", 0) != 0 && e.rfind("out", 0) != 0 && e.rfind("in ", 0) != 0)
                out.push_back(e);
        return out;
    }
    host::ProtectedModeEntered jump{};
};

TEST_F(MainSequence, StepsAndBiosCallsInTheirFixedOrder)
{
    // Two entries make two E820 calls in the expected list, the second one ending the chain.
    bios.e820 = {ram(0, 0x9fc00), ram(0x100000, 0x7f00000)};
    bios.e801 = {true, 0x3c00, 0x07f0, 0, 0};
    bios.ext88 = {true, 0xfc00};
    ASSERT_FALSE(run());
    auto seen = steps();
    ASSERT_EQ(seen.size(), 15u);
    // The GDT's address is not fixed, so this event is checked by its prefix and taken out; the
    // other 14 are compared exactly.
    EXPECT_EQ(seen[13].substr(0, 10), "lgdt 0027 ");
    seen.erase(seen.begin() + 13);
    EXPECT_EQ(seen, (std::vector<std::string>{
                           "cpu_check_level",
                           "int 15 ax=ec00",
                           "int 15 ax=e820", "int 15 ax=e820",
                           "int 15 ax=e801",
                           "int 15 ax=8800",
                           "int 16 ax=0200",
                           "int 16 ax=0305",
                           "int 15 ax=c000",
                           "int 15 ax=e980",
                           "video_select_mode",
                           "cli",
                           "lidt 0000 00000000",
                           "pm_jump",
                       }));
    EXPECT_EQ(jump.entry, 0x100000u);
    // The kernel gets the linear address of boot_params, so the segment base has to be added to
    // its offset.
    EXPECT_EQ(jump.params, setup_linear_base() + setup_offset(&boot_params));
    EXPECT_EQ(bios.screen, "") << "a quiet boot prints nothing";
}

TEST_F(MainSequence, FirmwareCallsPassWhatTheServicesNeed)
{
    bios.shift_flags = 0x20; // num lock
    // Stands in for the firmware's answer. Four different values show that EAX, EBX, ECX and EDX
    // land in ist_info in that order.
    bios.on_ax(BIOS_SYSTEM, SYSTEM_SPEEDSTEP, [](bios_regs& r) {
        r.eax = 0x47534943;
        r.ebx = 1;
        r.ecx = 2;
        r.edx = 3;
    });
    run();
    auto calls = bios.calls;
    // Finds the first call with this interrupt number and AX, and gives the registers as they were
    // on entry, before the service changed them.
    auto find = [&](uint8_t n, uint16_t ax) {
        for (const auto& c : calls)
            if (c.int_no == n && c.in.ax == ax)
                return c;
        ADD_FAILURE() << "no call " << std::hex << (int)n << " " << ax;
        return host::BiosCall{};
    };
    EXPECT_EQ(find(BIOS_SYSTEM, SYSTEM_TARGET_MODE).in.bx, TARGET_MODE_LONG);
    EXPECT_EQ(find(BIOS_SYSTEM, SYSTEM_SPEEDSTEP).in.edx, SPEEDSTEP_SIGNATURE);
    auto typematic = find(BIOS_KEYBOARD, KEYBOARD_TYPEMATIC);
    // BX = 0 asks for the shortest delay and the fastest repeat rate.
    EXPECT_EQ(typematic.in.bx, 0);
    EXPECT_EQ(typematic.in.eflags & EFLAGS_CF, EFLAGS_CF);
    EXPECT_EQ(boot_params.kbd_status, 0x20);
    EXPECT_EQ(boot_params.ist_info[0], 0x47534943u);
    EXPECT_EQ(boot_params.ist_info[1], 1u);
    EXPECT_EQ(boot_params.ist_info[2], 2u);
    EXPECT_EQ(boot_params.ist_info[3], 3u);
}

TEST_F(MainSequence, UnsuitableProcessorStopsBeforeAnyFirmwareQuery)
{
    // The stub reports level 6 and no missing features, which selects the level message with
    // "i686".
    main_stubs.cpu_level = 6;
    EXPECT_TRUE(run());
    EXPECT_EQ(bios.screen,
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    // Not even the target mode call, normally the first one, may have been made.
    EXPECT_TRUE(bios.events_matching("int 15").empty());
    EXPECT_EQ(bios.events.back(), "halt");
}

TEST_F(MainSequence, TooLittleMemoryStopsAfterTheMemoryMap)
{
    // A 16 MiB machine: the kernel's memory from 16 MiB is not there.
    bios.e820 = {ram(0, 0x9fc00), ram(0x100000, 0xee0000), ram(0xfe0000, 0x20000, E820_RESERVED)};
    // 0x40000 is 256 KiB. The kernel's range starts at 16 MiB, or 16384 KiB, so the message must
    // name 16384 + 256 = 16640, while the RAM ends at 0xfe0000.
    header().init_size = 0x40000;
    EXPECT_TRUE(run());
    EXPECT_EQ(bios.screen, "This kernel needs usable RAM up to 16640 KiB; the machine has too little memory.\r\n");
    auto seen = steps();
    ASSERT_GE(seen.size(), 2u);
    // The keyboard and the later system queries come after the memory check, so none of them may
    // follow the 88h call.
    EXPECT_EQ(seen[seen.size() - 2], "int 15 ax=8800") << "the last firmware call is memory detection";
    EXPECT_EQ(seen.back(), "halt");
}

TEST_F(MainSequence, HeaderIsCopiedWholeIntoThePage)
{
    uint8_t* hdr = static_cast<uint8_t*>(setup_pointer(SETUP_HEADER_OFFSET));
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy that is
    // shifted by a byte cannot compare equal.
    for (uint32_t i = 0; i < SETUP_HEADER_SIZE; i++)
        hdr[i] = (uint8_t)(i * 7 + 1);
    copy_loader_header();
    EXPECT_EQ(std::memcmp(&boot_params.hdr, hdr, SETUP_HEADER_SIZE), 0);
    // These fields check both edges of the copy: a start too early or a length too great would
    // leave pattern bytes in them.
    EXPECT_EQ(boot_params.sentinel, 0) << "nothing before the header is copied";
    EXPECT_EQ(boot_params.pad7[0], 0) << "nothing after it either";
}

// The old protocol keeps a magic word at 0x20 and an offset at 0x22 of the setup segment. An
// offset below setup_move_size counts from the segment itself, so 0x4000 becomes 0x10000 + 0x4000
// = 0x14000. From setup_move_size on it counts from 0x9000, so 0x8000 becomes 0x98000. A nonzero
// cmd_line_ptr takes precedence, and a wrong magic leaves the pointer at 0.
TEST_F(MainSequence, OldCommandLineProtocol)
{
    struct Case {
        const char* what;
        uint32_t cmd_line_ptr;
        uint16_t magic;
        uint16_t offset;
        uint32_t expected;
    } cases[] = {
        {"offset below setup_move_size: the setup segment", 0, 0xa33f, 0x4000, 0x14000},
        {"offset equal to setup_move_size: segment 0x9000", 0, 0xa33f, 0x8000, 0x98000},
        {"offset above it", 0, 0xa33f, 0x9000, 0x99000},
        {"loader's pointer wins over the old fields", 0x20000, 0xa33f, 0x4000, 0x20000},
        {"no magic", 0, 0xa33e, 0x4000, 0},
    };
    for (const Case& c : cases) {
        host::FakeBios b; // setup segment 0x1000
        // boot_params is global; a pointer left by the previous case would look like one given by
        // the loader.
        std::memset(&boot_params, 0, sizeof boot_params);
        header().setup_move_size = 0x8000;
        header().cmd_line_ptr = c.cmd_line_ptr;
        set_first_sector_word(0x20, c.magic);
        set_first_sector_word(0x22, c.offset);
        // The header is copied first, because the old protocol stores its result in that copy and
        // a later copy would overwrite it.
        copy_loader_header();
        apply_old_cmdline_protocol();
        EXPECT_EQ(boot_params.hdr.cmd_line_ptr, c.expected) << c.what;
    }
}

// The heap ends at heap_end_ptr + 0x200 or at the stack pointer less SETUP_STACK_SIZE, whichever
// is lower. So 0x7e00 gives 0x8000 under a high stack, and 0xfe00 gives way to the stack at
// 0xa000. A result below the end of the program becomes that end, which means an empty heap. With
// a stack pointer of 0x100 a plain unsigned subtraction would wrap to a huge value.
TEST_F(MainSequence, HeapRule)
{
    const uint32_t start = setup_program_end();
    struct Case {
        const char* what;
        uint8_t loadflags;
        uint16_t heap_end_ptr;
        uint32_t sp;
        uint32_t heap_end;
        bool warning;
    } cases[] = {
        {"loader's heap end", CAN_USE_HEAP, 0x7e00, 0xfffc, 0x8000, false},
        {"stack reserve wins", CAN_USE_HEAP, 0xfe00, 0xa000, 0xa000 - SETUP_STACK_SIZE, false},
        {"stack pointer below the reserve: empty, not wrapped", CAN_USE_HEAP, 0x7e00, 0x100, start, false},
        {"stack just above the program: empty", CAN_USE_HEAP, 0x7e00, start + 0x10, start, false},
        {"loader's heap end below the program: empty", CAN_USE_HEAP, 0x1000, 0xfffc, start, false},
        {"no heap flag: empty and a warning", 0, 0x7e00, 0xfffc, start, true},
    };
    for (const Case& c : cases) {
        host::FakeBios b;
        std::memset(&boot_params, 0, sizeof boot_params);
        boot_params.hdr.loadflags = c.loadflags;
        boot_params.hdr.heap_end_ptr = c.heap_end_ptr;
        b.stack_pointer = c.sp;
        // A value that no case expects, so setup_heap has to set heap_end itself even when the
        // heap is empty.
        heap_end = 0x12345;
        setup_heap();
        EXPECT_EQ(heap_end, c.heap_end) << c.what;
        EXPECT_EQ(b.screen, c.warning ? "WARNING: Ancient bootloader, some functionality may be limited!\r\n" : "")
            << c.what;
    }
}

// The notice needs "debug" as a word of its own: "debug=1" does not count. A pointer of 0 means
// there is no command line, and one at 1 MiB gives no notice although the text there would match.
TEST_F(MainSequence, DebugNotice)
{
    struct Case {
        const char* what;
        uint32_t where;
        const char* line;
        bool notice;
    } cases[] = {
        {"flag present", 0x20000, "console=ttyS0 debug", true},
        {"flag with a value", 0x20000, "debug=1", false},
        {"no command line", 0, "", false},
        {"command line above 1 MiB", 0x100000, "debug", false},
    };
    for (const Case& c : cases) {
        host::FakeBios b;
        host::far_memory().a20 = true;
        std::memset(&boot_params, 0, sizeof boot_params);
        header().loadflags = CAN_USE_HEAP;
        header().heap_end_ptr = 0x7e00;
        header().cmd_line_ptr = c.where;
        if (c.where)
            put_cmdline(c.where, c.line);
        b.stack_pointer = 0x9000;
        // The jump merely ends the run here; what matters is what was printed before it.
        try {
            setup_main();
        } catch (const host::ProtectedModeEntered&) {
        }
        // A search rather than a comparison, so other text on the screen does not affect the case.
        bool shown = b.screen.find("early console in setup code\r\n") != std::string::npos;
        EXPECT_EQ(shown, c.notice) << c.what;
    }
}

} // namespace
