"""Video modes chosen on the command line (QEMU's -kernel loader turns
vga= into the header's vid_mode): vga=ext, and vga=ask with keys typed at
the prompt and the menu through the QEMU monitor. The test kernel reports
the screen the setup program recorded (tk: screen=, lines in hex)."""
from bootcase import Case, screen_is

SERIAL = "earlyprintk=serial,ttyS0,115200 nokaslr"
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
ENTER_MODE = "Enter a video mode or \"scan\" to scan for additional modes: "
# The VGA record's entries head the menu, one per line (fewer than 20 in all
# on QEMU's VGA), 25 characters each.
MENU_HEAD = ["Mode: Resolution:  Type: \n",
             "0 F00   80x25      VGA   \n",
             "1 F01   80x50      VGA   \n",
             "2 F02   80x43      VGA   \n",
             "3 F03   80x28      VGA   \n",
             "4 F05   80x30      VGA   \n",
             "5 F06   80x34      VGA   \n",
             "6 F07   80x60      VGA   \n"]
PASS = {"status": "PASS"}


def keys_for(text):
    """QEMU sendkey names for typed text; \b is backspace, \r Enter, and a
    capital letter is typed with shift."""
    names = {"\b": "backspace", "\r": "ret", " ": "spc"}
    return [names.get(c, "shift-" + c.lower() if c.isupper() else c) for c in text]


def ask(name, typed, vid_mode, lines, echo=None, serial=(), note=""):
    """vga=ask: <ENTER> at the prompt opens the menu, then typed goes in
    (ending in Enter); the input is echoed and the mode set."""
    echo = typed.rstrip("\r").replace("\b", "\b \b") if echo is None else echo
    return Case(name, cmdline=SERIAL + " vga=ask",
                keys=[(PROMPT, keys_for("\r")), (ENTER_MODE, keys_for(typed))],
                serial=[PROMPT] + MENU_HEAD + [ENTER_MODE + echo + "\n"] + list(serial),
                tk={**PASS, "vid_mode": vid_mode}, checks=[screen_is(mode=3, cols=80, lines=lines, isvga=1)],
                timeout=45, note=note)


CASES = [
    Case("vga-ext", cmdline=SERIAL + " vga=ext", absent=["Press <ENTER>", "Undefined video mode"],
         tk={**PASS, "vid_mode": "0xfffe"},
         checks=[screen_is(mode=3, cols=80, lines=0x32, points=8, isvga=1)],
         note="vga=ext: id 0x0f01, the 8-point font, 50 rows; vid_mode stays 0xfffe"),
    ask("vga-ask-menu-index", "1\r", "0x1", 0x32,
        note="menu index 1 (the second VGA entry): 80x50, vid_mode as typed"),
    ask("vga-ask-mode-id", "f07\r", "0xf07", 0x3c, note="mode id F07 typed: 80x60"),
    ask("vga-ask-size-code", "2B50\r", "0x2b50", 0x2b,
        note="size code 2B50 (43 rows, 80 columns) in capitals: entry F02, 80x43"),
    ask("vga-ask-backspace", "f07\b6\r", "0xf06", 0x22,
        note="a backspace takes back the 7: F06, 80x34"),
    ask("vga-ask-five-characters", "0f011\r", "0xf01", 0x32, echo="0f01",
        note="a fifth character is neither echoed nor kept: 0F01, 80x50"),
    # An id no adapter knows: the message with the value as typed, the
    # prompt again, and <SPACE> keeps the current mode.
    Case("vga-ask-undefined", cmdline=SERIAL + " vga=ask",
         keys=[(PROMPT, keys_for("\r")), (ENTER_MODE, keys_for("999\r")),
               ("Undefined video mode number: 999\n" + PROMPT, keys_for(" "))],
         serial=[PROMPT, ENTER_MODE + "999\n", "Undefined video mode number: 999\n" + PROMPT,
                 "early console in decompress_kernel"],
         tk={**PASS, "vid_mode": "0xf04"}, checks=[screen_is(mode=3, cols=80, lines=25, isvga=1)],
         timeout=45, note="an unknown id: the message, the prompt again; <SPACE> keeps 80x25"),
]
