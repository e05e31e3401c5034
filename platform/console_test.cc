// The console on a real pseudo-terminal as standard input.
#include "platform/console.h"

#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>
#include <cstring>

using testsupport::Pty;

namespace {

bool same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Standard input on the slave of a pty in its ordinary (cooked) settings,
// as a terminal's would be.
class Console : public ::testing::Test {
protected:
    void SetUp() override {
        termios t = pty.slave_settings();
        t.c_iflag |= ICRNL | IXON;
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_cc[VSUSP] = 0x1a;
        pty.set_slave_settings(t);
        before = pty.slave_settings();
        saved_stdin = dup(0);
        ASSERT_GE(saved_stdin, 0);
        ASSERT_GE(dup2(pty.slave(), 0), 0);
    }
    void TearDown() override {
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }
    // The key reaches the program, then is taken.
    void expect_key(char key) {
        pty.write(std::string(1, key));
        ASSERT_TRUE(testsupport::eventually([] { return kbhit() != 0; })) << int(key);
        EXPECT_EQ(getch(), (unsigned char)key);
    }
    Pty pty;
    termios before{};
    int saved_stdin = -1;
};

TEST_F(Console, EveryControlKeyIsAKeyAndTheSettingsComeBack) {
    {
        platform::ConsoleSession session;
        // With output flow control on, Ctrl-S and Ctrl-Q would be taken by the
        // terminal (and stop our output); with a suspend character, Ctrl-Z
        // would stop the program.
        for (char key : {'\x13', '\x11', '\x1a', 'x'}) expect_key(key);
        EXPECT_FALSE(same(pty.slave_settings(), before));
    }
    EXPECT_TRUE(same(pty.slave_settings(), before));
}

TEST_F(Console, ASecondSessionChangesNothing) {
    platform::ConsoleSession outer;
    termios raw = pty.slave_settings();
    pty.write("k");
    ASSERT_TRUE(testsupport::eventually([] { return kbhit() != 0; }));
    {
        // Made while the first is live: the key read ahead stays, and its end
        // does not put back the settings it found (the first one's).
        platform::ConsoleSession inner;
        EXPECT_TRUE(kbhit());
    }
    EXPECT_TRUE(same(pty.slave_settings(), raw));
    EXPECT_TRUE(kbhit());
    EXPECT_EQ(getch(), 'k');
}

}  // namespace
