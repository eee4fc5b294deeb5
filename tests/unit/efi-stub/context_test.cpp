// The call context, the call helper and the firmware console.
#include "support.h"

namespace {

using Context = EfiTest;

// Every pointer is compared with the field of the same name in the fake's tables, so a service
// taken from the wrong slot fails on its own line.
TEST_F(Context, FillTakesTheConsoleAndTheEightServicesFromTheSystemTable)
{
    fill();
    EXPECT_EQ(efi_stub_context, &ctx);
    EXPECT_EQ(efi_context_get(), &ctx);
    EXPECT_EQ(efi_stub_system_table, &fw.system_table);
    const efi_boot_services& bs = fw.boot_services;
    EXPECT_EQ(ctx.con_out, &fw.con_out.protocol);
    EXPECT_EQ(ctx.allocate_pool, bs.allocate_pool);
    EXPECT_EQ(ctx.allocate_pages, bs.allocate_pages);
    EXPECT_EQ(ctx.get_memory_map, bs.get_memory_map);
    EXPECT_EQ(ctx.free_pool, bs.free_pool);
    EXPECT_EQ(ctx.free_pages, bs.free_pages);
    EXPECT_EQ(ctx.locate_handle, bs.locate_handle);
    EXPECT_EQ(ctx.handle_protocol, bs.handle_protocol);
    EXPECT_EQ(ctx.exit_boot_services, bs.exit_boot_services);
    EXPECT_TRUE(fw.calls.empty()) << "filling calls no firmware";
}

TEST_F(Context, AWrongSignatureStoresTheRecordButNoServiceOrConsole)
{
    // A single flipped bit must be enough to make the fill return false.
    fw.system_table.hdr.signature ^= 1;
    EXPECT_FALSE(efi_context_fill(&ctx));
    // Both globals are set even though the fill failed, so a non-null efi_stub_context does not
    // prove that the services can be called.
    EXPECT_EQ(efi_stub_context, &ctx);
    EXPECT_EQ(efi_stub_system_table, &fw.system_table);
    EXPECT_EQ(ctx.con_out, nullptr);
    EXPECT_EQ(ctx.allocate_pool, nullptr);
    EXPECT_EQ(ctx.exit_boot_services, nullptr);
}

// A thunk that records what the helper hands it, then forwards.
uint64_t thunk_args[7];
// The array is overwritten on each call and so describes the last one: slot 0 is the function,
// slots 1 to 6 its arguments. Forwarding is needed for the service to run and its status to come
// back.
uint64_t recording_thunk(uint64_t f, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6)
{
    uint64_t v[7] = {f, a1, a2, a3, a4, a5, a6};
    std::copy(v, v + 7, thunk_args);
    return host_efi_call_thunk(f, a1, a2, a3, a4, a5, a6);
}

uint64_t service_args[6];
efi_status_t EFIAPI service0()
{
    return 0x70;
}
efi_status_t EFIAPI service6(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
    uint64_t v[6] = {a, b, c, d, e, f};
    std::copy(v, v + 6, service_args);
    return 0x76;
}
// Declared with 64-bit parameters, called as the firmware's 32-bit ones: the
// upper halves must arrive zero.
efi_status_t EFIAPI service_wide(uint64_t a, uint64_t b, uint64_t c)
{
    service_args[0] = a;
    service_args[1] = b;
    service_args[2] = c;
    return 0x73;
}

TEST_F(Context, EachArgumentReachesTheFirmwareInItsPlaceThroughTheRecordsThunk)
{
    fill();
    // efi_call goes through the thunk held in the record, so replacing it here puts the recorder
    // between the helper and the service.
    ctx.call_thunk = recording_thunk;

    // Each service returns its own status, 0x70, 0x76 or 0x73, which shows that the intended one
    // ran and that its result came back.
    EXPECT_EQ(efi_call(service0), 0x70u);
    EXPECT_EQ(thunk_args[0], (uint64_t)(uintptr_t)service0) << "the service is the thunk's function";
    for (int i = 1; i <= 6; i++)
        EXPECT_EQ(thunk_args[i], 0u) << "unused argument " << i;

    // Six different values expose swapped arguments, and the top bit of the last one shows that it
    // is not cut to 32 bits.
    EXPECT_EQ(efi_call(service6, 1, 2, 3, 4, 5, 0x8000000000000006ull), 0x76u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(service_args[i], i == 5 ? 0x8000000000000006ull : (uint64_t)i + 1) << "argument " << i + 1;

    // The cast makes the helper see 32-bit parameters while the callee reads whole 64-bit ones.
    // 0xffffffff would arrive as 0xffffffffffffffff if it were sign-extended.
    typedef efi_status_t(EFIAPI * narrow)(efi_memory_type, uint32_t, void*);
    int object = 0;
    EXPECT_EQ(efi_call((narrow)(void*)service_wide, EfiLoaderData, 0xffffffffu, &object), 0x73u);
    EXPECT_EQ(service_args[0], (uint64_t)EfiLoaderData);
    EXPECT_EQ(service_args[1], 0xffffffffull);
    EXPECT_EQ(service_args[2], (uint64_t)(uintptr_t)&object);
}

TEST_F(Context, PrintSendsOneCharacterPerCallWithCarriageReturnsBeforeLineFeeds)
{
    struct Case {
        const char* text;
        std::vector<std::u16string> calls;
    } cases[] = {
        {"abc\n", {u"a", u"b", u"c", u"\r", u"\n"}},
        {"", {}},
        {"\n", {u"\r", u"\n"}},
        {"\xe9", {std::u16string(1, (char16_t)0xffe9)}}, // widened as a signed byte
        {"a\x7f", {u"a", u"\x7f"}},
    };
    for (const Case& c : cases) {
        // A new firmware for each case starts with an empty console and call log, so both can be
        // compared exactly.
        FakeFirmware f;
        fill(f);
        efi_print(st(), c.text);
        EXPECT_EQ(f.console, c.calls) << c.text;
        EXPECT_EQ(f.count("OutputString"), c.calls.size());
    }
}

TEST_F(Context, Utf16PrintPassesTheTextAsItIsAndReturnsTheStatus)
{
    fill();
    // The last two units before the terminator are a surrogate pair; both must arrive unchanged
    // and in the same call as the rest.
    const efi_char16_t text[] = {'n', 0x00e9, 0xd83d, 0xde00, 0};
    EXPECT_EQ(efi_print_utf16(nullptr, text), EFI_SUCCESS) << "the system table is not consulted";
    ASSERT_EQ(fw.console.size(), 1u);
    EXPECT_EQ(fw.console[0], (std::u16string{u'n', 0x00e9, 0xd83d, 0xde00}));

    // Call number 0 stands for every call, so all later output fails too.
    fw.fail_nth("OutputString", 0, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_print_utf16(st(), text), EFI_DEVICE_ERROR);
    efi_print(st(), "ok\n"); // a failing console shows nothing; printing goes on
    // One call succeeded, one failed, and "ok\n" made four more (o, k, carriage return, line
    // feed): 1 + 1 + 4 = 6.
    EXPECT_EQ(fw.count("OutputString"), 6u);
}

} // namespace
