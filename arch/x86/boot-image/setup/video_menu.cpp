// The prompt with its 30-second wait, the mode menu and the reading of a
// typed mode, on the BIOS keyboard and clock.
#include "bios.h"
#include "setup.h"
#include "video.h"

// ---------------------------------------------------------------------------
// Keyboard and clock.

static void keyboard_call(bios_regs* r, uint8_t ah)
{
    // Start from a fresh record on every call, because the BIOS results come back in the same one.
    bios_regs_init(r);
    r->ah = ah;
    bios_interrupt(BIOS_KEYBOARD, r, r);
}

int kbd_key_ready(void)
{
    bios_regs r;
    keyboard_call(&r, KEYBOARD_PEEK);
    // The zero flag means that no key is waiting. A waiting key stays in the buffer until
    // kbd_read_key takes it.
    return !(r.eflags & EFLAGS_ZF);
}

int kbd_read_key(void)
{
    bios_regs r;
    keyboard_call(&r, KEYBOARD_READ);
    return r.al;
}

void kbd_drain(void)
{
    while (kbd_key_ready())
        kbd_read_key();
}

uint8_t rtc_seconds(void)
{
    bios_regs r;
    bios_regs_init(&r);
    r.ah = CLOCK_READ_RTC_TIME;
    bios_interrupt(BIOS_CLOCK, &r, &r);
    // The seconds are BCD, which is enough here because the caller only looks for a change.
    return r.dh;
}

constexpr int PROMPT_WAIT_TICKS = 30; // changes of the clock's seconds

// Counts changes of the seconds instead of subtracting times, so the step from 59 to 0 needs no
// special case. The first change can come at once, which makes the wait 29 to 30 seconds. Returns
// 0 when time runs out.
int kbd_read_key_timeout(void)
{
    uint8_t t = rtc_seconds();
    int left = PROMPT_WAIT_TICKS;
    for (;;) {
        if (kbd_key_ready())
            return kbd_read_key();
        uint8_t u = rtc_seconds();
        if (u != t) {
            if (--left == 0)
                return 0;
            t = u;
        }
    }
}

// ---------------------------------------------------------------------------
// The prompt.

constexpr int KEY_BACKSPACE = 8, KEY_ENTER = 0x0d, KEY_SPACE = 0x20;

static const char prompt_message[] =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";

uint16_t video_mode_prompt(void)
{
    setup_puts(prompt_message);
    // Keys pressed before the prompt appeared must not answer it.
    kbd_drain();
    for (;;) {
        int k = kbd_read_key_timeout();
        if (k == 0 || k == KEY_SPACE)
            return VID_MODE_CURRENT;
        if (k == KEY_ENTER)
            return video_mode_menu();
        // Any other key beeps and starts the full wait again.
        setup_putchar('\a');
    }
}

// ---------------------------------------------------------------------------
// The menu: entries of 25 characters, three to a line when there are 20 or
// more, each labelled with the character that selects it.

static const char menu_heading[] = "Mode: Resolution:  Type: ";
// Fills 25 characters like the heading, so columns line up and three entries take 75.
static const char menu_entry_format[] = "%c %03X %4dx%-7d %-6s";
static const char menu_question[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

// Labels run 0-9 and then a-z, matching the values 0-35 that video_entry_value gives a single
// character. After z the label stays blank.
char video_menu_next_label(char label)
{
    if (label == '9')
        return 'a';
    if (label == 'z' || label == ' ')
        return ' ';
    return (char)(label + 1);
}

void video_menu_show(void)
{
    int total = 0;
    for (const video_adapter& a : video_adapters)
        total += a.mode_count; // hidden entries count too
    int per_line = total >= 20 ? 3 : 1;

    for (int i = 0; i < per_line; i++)
        setup_puts(menu_heading);
    setup_putchar('\n');

    char label = '0';
    int col = 0;
    for (const video_adapter& a : video_adapters) {
        for (int i = 0; i < a.mode_count; i++) {
            const video_mode_entry* e = &a.modes[i];
            if (!e->cols || !e->rows)
                continue; // hidden: no label, though its id still works
            setup_printf(menu_entry_format, label, e->id, e->cols, e->rows, a.name);
            if (++col == per_line) {
                setup_putchar('\n');
                col = 0;
            }
            // Advances for shown entries only, in step with the index video_find_mode counts: the
            // eleventh shown entry is labelled a, and typing a gives 10.
            label = video_menu_next_label(label);
        }
    }
    // Ends a line left partly filled, as with 20 shown entries at three to a line.
    if (col)
        setup_putchar('\n');
    setup_puts(menu_question);
}

constexpr int ENTRY_MAX_CHARS = 4;

uint32_t video_entry_value(const char* typed, int len)
{
    uint32_t v = 0;
    for (int i = 0; i < len; i++) {
        int k = (uint8_t)typed[i];
        // Setting bit 0x20 folds capitals to small letters, so S and s both give 28.
        int d = (k >= '0' && k <= '9') ? k - '0' : (k | 0x20) - 'a' + 10;
        // For "scan" the digits 28, 12, 10 and 23 give 460, 7370 and then 117943, which is
        // VIDEO_MENU_SCAN.
        v = v * 16 + (uint32_t)d;
    }
    return v;
}

static bool entry_char(int k)
{
    return (k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z');
}

uint16_t video_mode_menu(void)
{
    for (;;) {
        video_menu_show();

        char typed[ENTRY_MAX_CHARS];
        int len = 0;
        for (;;) {
            int k = kbd_read_key();
            if (k == KEY_ENTER)
                break;
            if (k == KEY_BACKSPACE) {
                if (len > 0) {
                    // Step back, overwrite the character with a space and step back again.
                    setup_puts("\b \b");
                    len--;
                }
            } else if (entry_char(k) && len < ENTRY_MAX_CHARS) {
                // Further characters beyond the fourth are ignored without echo, which keeps the
                // write inside typed.
                typed[len++] = (char)k;
                setup_putchar(k);
            }
        }
        setup_putchar('\n');

        if (len == 0)
            return VID_MODE_CURRENT;
        uint32_t v = video_entry_value(typed, len);
        // Compare before the cut to 16 bits: the scan value needs 17, so four plain hexadecimal
        // digits, at most 0xffff, cannot produce it.
        if (v != VIDEO_MENU_SCAN)
            return (uint16_t)v;
        // The probe runs once per class, so a second "scan" just shows the menu again.
        video_probe_adapters(1);
    }
}
