// The video mode menu's input (video_mode_menu) over fuzzed keys, on the
// scripted PC and video BIOS of the video unit tests, against a reference
// of how an entry is read: what the menu returns, how many times it asks
// (once more after each "scan"), and what the last entry echoed. The value
// is then matched against the adapters' lists (video_set_mode), which must
// answer 0 or -1.
//
// Input: the display (adapter kind, VESA with its modes), then keys, one
// byte each; when they run out the keyboard gives <ENTER>.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support.h"

namespace {

const char question[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

struct Reference {
    uint16_t value;
    int sessions = 0;
    std::string echo; // of the last entry, its line end included
};

Reference reference(const std::vector<uint8_t>& keys)
{
    Reference r{};
    size_t next = 0;
    auto key = [&]() -> int { return next < keys.size() ? keys[next++] : 0x0d; };
    for (;;) {
        r.sessions++;
        r.echo.clear();
        std::string typed;
        for (int k; (k = key()) != 0x0d;) {
            if (k == 8) {
                if (!typed.empty()) {
                    typed.pop_back();
                    r.echo += "\b \b";
                }
            } else if (((k >= '0' && k <= '9') || (k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z')) &&
                       typed.size() < 4) {
                typed += (char)k;
                r.echo += (char)k;
            }
        }
        r.echo += "\r\n";
        if (typed.empty()) {
            r.value = 0x0f04;
            return r;
        }
        uint32_t v = 0;
        for (char c : typed)
            v = v * 16 + (uint32_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (v != 0x1ccb7) {
            r.value = (uint16_t)v;
            return r;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    test::VideoRig rig;
    const uint8_t display = in.u8();
    rig.video.display = display % 3 == 0 ? host::Display::vga : display % 3 == 1 ? host::Display::ega : host::Display::cga;
    if (display & 0x10) {
        rig.video.vbe = true;
        std::vector<uint16_t> list;
        for (unsigned n = in.u8() % 6; n; n--) {
            uint16_t id = 0x100 | in.u8();
            host::VbeMode m;
            m.attributes = in.u8();
            m.width = in.u8();
            m.height = in.u8();
            rig.video.vbe_modes[id] = m;
            list.push_back(id);
        }
        rig.video.write_vbe_list(list);
    }
    const std::vector<uint8_t> keys = in.rest();
    for (uint8_t k : keys)
        rig.bios.keys.push_back(k);
    rig.bios.on_ah(BIOS_KEYBOARD, KEYBOARD_READ, [&rig](bios_regs& r) {
        if (rig.bios.keys.empty()) {
            r.ax = 0x1c0d; // <ENTER>
            return;
        }
        r.ax = rig.bios.keys.front();
        rig.bios.keys.pop_front();
    });

    video_probe_adapters(0); // as the main sequence does before it asks
    const size_t screen_before = rig.bios.screen.size();
    const uint16_t value = video_mode_menu();

    const Reference want = reference(keys);
    FUZZ_CHECK(value == want.value, "value " + fuzz::hex(value) + ", want " + fuzz::hex(want.value));
    const std::string shown = rig.bios.screen.substr(screen_before);
    int asked = 0;
    size_t last = std::string::npos;
    for (size_t at = shown.find(question); at != std::string::npos; at = shown.find(question, at + 1)) {
        asked++;
        last = at;
    }
    FUZZ_CHECK(asked == want.sessions, "asked " + std::to_string(asked) + " times, want " + std::to_string(want.sessions));
    FUZZ_CHECK(shown.substr(last + sizeof question - 1) == want.echo, "the last entry's echo differs");

    int set = video_set_mode(value);
    FUZZ_CHECK(set == 0 || set == -1, "video_set_mode gave " + std::to_string(set));
    FUZZ_CHECK(value != VID_MODE_CURRENT || set == 0, "keeping the current mode failed");
    return 0;
}
