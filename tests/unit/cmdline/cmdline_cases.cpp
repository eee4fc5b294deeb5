// The command-line searches: one table of cases, compiled into each build
// (line_place.h says where the line lies).
#include <gtest/gtest.h>

#include <string>

#include "cmdline.h"
#include "line_place.h"

namespace {

struct FlagCase {
    const char* name;
    std::string line;
    int expected;
};

TEST(CmdlineFlag, PositionOfTheFirstWholeWord)
{
    const FlagCase cases[] = {
        {"debug", "debug", 1},
        {"debug", "quiet debug", 7},
        {"debug", "debug=1", 0},
        {"debug", "debugger", 0},
        {"debug", "xdebug", 0},
        {"debug", "de debug", 4},
        {"debug", "loglevel=3\tdebug", 12},
        {"debug", "loglevel=3\xa0" "debug", 0}, // 0xa0 is a word byte
        {"debug", "", 0},
        {"debug", "   ", 0},
        {"debug", "debug debug", 1},           // the first occurrence
        {"debug", "x\x01\x1f\x20" "debug\n", 5}, // all control bytes separate
        {"debug", "deb", 0},
        {"debug", "DEBUG", 0},                 // case counts
        {"nokaslr", "a nokaslr", 3},
        {"a", "ab a", 4},
        {"debug", "\"debug\"", 0},
    };
    for (const FlagCase& c : cases) {
        line::reset();
        linear_address a = line::place(c.line);
        EXPECT_EQ(cmdline_find_flag(a, c.name), c.expected) << "'" << c.line << "'";
        line::set_boot_line(a);
        EXPECT_EQ(cmdline_option_present(c.name), c.expected) << "'" << c.line << "'";
    }
}

struct ValueCase {
    const char* name;
    std::string line;
    int size;
    int expected;
    std::string buffer;
};

TEST(CmdlineValue, LengthOfTheLastValueAndATerminatedBuffer)
{
    const std::string forty(40, 'v');
    const ValueCase cases[] = {
        {"earlyprintk", "earlyprintk=serial,ttyS1 earlyprintk=ttyS0", 32, 5, "ttyS0"},
        {"console", "root=/dev/sda console=", 64, 0, ""},
        {"console", "console=" + forty, 32, 40, forty.substr(0, 31)},
        {"console", "quiet", 32, -1, ""},
        {"console", "console=\"a b\"", 64, 2, "\"a"},
        {"a", "a=x=y", 8, 3, "x=y"},
        {"a", "a =x", 8, -1, ""},
        {"a", "ba=x", 8, -1, ""},
        {"a", "a", 8, -1, ""},
        {"a", "a=long a=s", 8, 1, "s"},       // a later word restarts at the buffer's start
        {"a", "a=xyz", 1, 3, ""},
        {"a", "a=xyz", 3, 3, "xy"},
        {"a", "a=xyz", 4, 3, "xyz"},
        {"a", "x a=1\tb=2", 8, 1, "1"},
        {"a", "a=\xff\x80", 8, 2, "\xff\x80"},
        {"console", "console=tty0 console=", 8, 0, ""},
    };
    for (const ValueCase& c : cases) {
        line::reset();
        linear_address a = line::place(c.line);
        std::string buf(80, '#');
        EXPECT_EQ(cmdline_find_value(a, c.name, buf.data(), c.size), c.expected) << "'" << c.line << "'";
        EXPECT_EQ(std::string(buf.c_str()), c.buffer) << "'" << c.line << "'";
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer for '" << c.line << "'";

        line::set_boot_line(a);
        std::string buf2(80, '#');
        EXPECT_EQ(cmdline_option_value(c.name, buf2.data(), c.size), c.expected);
        EXPECT_EQ(std::string(buf2.c_str()), c.buffer);
    }
}

TEST(CmdlineValue, ZeroSizeBufferIsNeverWritten)
{
    line::reset();
    linear_address a = line::place("a=xyz");
    char b = '#';
    EXPECT_EQ(cmdline_find_value(a, "a", &b, 0), 3);
    EXPECT_EQ(b, '#');
    EXPECT_EQ(cmdline_find_value(a, "q", &b, 0), -1);
    EXPECT_EQ(b, '#');
}

TEST(Cmdline, NoLineGivesMinusOneAndLeavesTheBuffer)
{
    line::reset();
    char buffer[8] = "keep";
    EXPECT_EQ(cmdline_find_flag(0, "debug"), -1);
    EXPECT_EQ(cmdline_find_value(0, "console", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
    line::set_boot_line(0);
    EXPECT_EQ(cmdline_option_present("debug"), -1);
    EXPECT_EQ(cmdline_option_value("console", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
}

// The window: 0x10000 - (address % 16) bytes, whatever follows them.
TEST(Cmdline, ReadsNoByteBeyondTheWindow)
{
    for (unsigned rem : {0u, 15u}) {
        const size_t window = 0x10000 - rem;
        // A flag word whose last byte is the window's last: not found.
        // The byte after the window is a separator here.
        std::string text = std::string(window - 6, 'x') + " debug ";
        line::reset();
        linear_address a = line::place(text, rem, false);
        EXPECT_EQ(cmdline_find_flag(a, "debug"), 0) << "remainder " << rem;
        // One byte earlier, with a separator as the last byte: found.
        text = std::string(window - 7, 'x') + " debug ";
        line::reset();
        a = line::place(text, rem, false);
        EXPECT_EQ(cmdline_find_flag(a, "debug"), (int)(window - 5)) << "remainder " << rem;
        // A value cut by the window is what was read, terminated.
        text = std::string(window - 6, 'x') + " a=123456 ";
        line::reset();
        a = line::place(text, rem, false);
        char buf[8];
        EXPECT_EQ(cmdline_find_value(a, "a", buf, sizeof buf), 3) << "remainder " << rem;
        EXPECT_STREQ(buf, "123");
    }
}

} // namespace
