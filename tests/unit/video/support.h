// Shared pieces of the video tests: a scripted PC with its video BIOS and
// the setup program's video state reset, and keys to type.
#pragma once

#include <stdexcept>
#include <string>

#include "fake_bios.h"
#include "fake_video.h"
#include "setup.h"
#include "video.h"

namespace test {

struct VideoRig {
    host::FakeBios bios;
    host::FakeVideo video{bios};
    explicit VideoRig(uint32_t heap_end_value = 0xa000)
    {
        reset_video_state(heap_end_value);
        bios.calls.clear();
        bios.events.clear();
        bios.on_ah(BIOS_KEYBOARD, KEYBOARD_PEEK, [this](bios_regs& r) { peek(r); });
    }
    // The keyboard's "key waiting?" answer; a wait that would never end
    // (no key and no clock change left) ends the test instead.
    long polls = 0;
    void peek(bios_regs& r)
    {
        if (++polls > 200000)
            throw std::runtime_error("keyboard polled 200,000 times: the wait never ends");
        if (bios.keys.empty())
            r.eflags |= EFLAGS_ZF;
        else
            r.eflags &= ~EFLAGS_ZF;
    }
    // Queues keys as the keyboard BIOS gives them (scan code 0).
    void type(const std::string& keys)
    {
        for (unsigned char c : keys)
            bios.keys.push_back(c);
    }
    // Keys typed once the prompt has drained the keyboard: they become
    // available at the first key poll after the first clock read.
    std::string later;
    void type_after_prompt(const std::string& keys)
    {
        later = keys;
        bios.on_ah(BIOS_KEYBOARD, KEYBOARD_PEEK, [this](bios_regs& r) {
            if (!later.empty() && bios.rtc_reads > 0) {
                type(later);
                later.clear();
            }
            peek(r);
        });
    }
    // The clock's seconds: n + 1 reads, each one a change from the last.
    void clock_ticks(int n)
    {
        bios.rtc_seconds.clear();
        for (int i = 0; i <= n; i++)
            bios.rtc_seconds.push_back((uint8_t)i);
    }
};

} // namespace test
