// The communications driver over a real pseudo-terminal once a port is
// open: the settings it gives the device and puts back, and moving bytes both
// ways, including back-pressure, idle waking, hang-up and the modem-status
// lines. Opening and its refusals: comm_open_test.cc.
#include "platform/comm.h"
#include "platform/comm_status_seam.h"
#include "platform/console.h"
#include "platform/line_rates.h"

#include "comm_test_ports.h"
#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using comm_test::open_configured;
using comm_test::open_on;
using comm_test::poll_once;
using comm_test::Port;
using comm_test::wait_in_queue;
using testsupport::Pty;
using testsupport::ScopedEnv;

TEST(SetCommState, GivesTheDeviceRawEightBitsWithHardwareFlowAndPutsTheOldSettingsBack) {
    Pty pty;
    // A terminal as a login would leave it: cooked, echoing, software flow
    // control, hang-up on close, 9600 bit/s.
    termios cooked = pty.slave_settings();
    cooked.c_iflag = ICRNL | IXON | IXOFF | BRKINT | IMAXBEL;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
    cooked.c_cflag = CS8 | CREAD | HUPCL;
    cooked.c_cc[VMIN] = 4;
    cooked.c_cc[VTIME] = 2;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    pty.set_slave_settings(cooked);
    termios before = pty.slave_settings();

    int id = open_configured(pty);
    ASSERT_GT(id, 0);
    termios t = pty.slave_settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u) << "not raw";
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u)
        << "input is translated";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control left on";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output is translated";
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u) << "no hardware flow control";
    EXPECT_NE(t.c_cflag & CLOCAL, 0u) << "carrier not ignored";
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_cflag & HUPCL, 0u) << "closing would drop DTR";
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B38400));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    ASSERT_EQ(CloseComm(id), 0);
    termios restored = pty.slave_settings();
    EXPECT_EQ(restored.c_iflag, before.c_iflag);
    EXPECT_EQ(restored.c_oflag, before.c_oflag);
    EXPECT_EQ(restored.c_cflag, before.c_cflag);
    EXPECT_EQ(restored.c_lflag, before.c_lflag);
    EXPECT_EQ(restored.c_line, before.c_line);
    EXPECT_EQ(std::memcmp(restored.c_cc, before.c_cc, sizeof before.c_cc), 0);
    EXPECT_EQ(cfgetospeed(&restored), cfgetospeed(&before));
    EXPECT_EQ(cfgetispeed(&restored), cfgetispeed(&before));

    // Both locks are gone: another program may open it now.
    int again = open_on(pty.slave_path());
    Port guard(again);
    EXPECT_GT(again, 0);
}

TEST(SetCommState, EveryRateTheDefinitionTextTakesIsSetOnTheDevice) {
    Pty pty;
    int id = open_on(pty.slave_path());
    Port guard(id);
    ASSERT_GT(id, 0);
    auto speed_now = [&pty] {
        termios t = pty.slave_settings();
        return cfgetospeed(&t);
    };
    for (const platform::LineRate& r : platform::kLineRates) {
        std::vector<std::string> texts{std::to_string(r.bits)};
        if (r.short_form) texts.push_back(r.short_form);
        for (const std::string& text : texts) {
            DCB dcb;
            ASSERT_EQ(BuildCommDCB(("COM3:" + text + ",n,8,1").c_str(), &dcb), 0) << text;
            dcb.Id = int16_t(id);
            EXPECT_EQ(SetCommState(&dcb), 0) << text;
            EXPECT_EQ(speed_now(), r.speed) << text;
            if (r.code) {
                dcb.BaudRate = r.code;
                EXPECT_EQ(SetCommState(&dcb), 0) << "code for " << r.bits;
                EXPECT_EQ(speed_now(), r.speed) << "code for " << r.bits;
            }
        }
    }
}

TEST(SetCommState, SettingsTheDeviceCannotTakeAreRefused) {
    Pty pty;
    int id = open_on(pty.slave_path());
    Port guard(id);
    ASSERT_GT(id, 0);
    auto with = [id](auto change) {
        DCB dcb;
        EXPECT_EQ(BuildCommDCB("COM3:96,n,8,1", &dcb), 0);
        dcb.Id = int16_t(id);
        change(dcb);
        return SetCommState(&dcb);
    };
    EXPECT_EQ(with([](DCB&) {}), 0);
    EXPECT_EQ(with([](DCB& d) { d.BaudRate = 14400; }), kCommBadSettings);
    EXPECT_EQ(with([](DCB& d) { d.BaudRate = 0; }), kCommBadSettings);
    EXPECT_EQ(with([](DCB& d) { d.ByteSize = 9; }), kCommBadSettings);
    EXPECT_EQ(with([](DCB& d) { d.Parity = 5; }), kCommBadSettings);
    EXPECT_EQ(with([](DCB& d) { d.StopBits = 3; }), kCommBadSettings);
    EXPECT_EQ(with([](DCB& d) { d.fChEvt = 1; }), kCommBadSettings);
    EXPECT_EQ(with([](DCB& d) { d.fBinary = 0; }), kCommBadSettings);
    // A pseudo-terminal always frames 8 bits: the driver checks what the
    // device took rather than report 7 bits that are not in effect.
    EXPECT_EQ(with([](DCB& d) { d.ByteSize = 7; }), kCommBadSettings);
    EXPECT_EQ(SetCommState(nullptr), kCommBadSettings);
}

// ------------------------------------------------------------- moving bytes

TEST(CommIO, BytesFromThePeerShowInTheQueueCountAndReadInOrder) {
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);

    char probe = 'u';
    EXPECT_EQ(poll_once(id).cbInQue, 0);
    EXPECT_EQ(ReadComm(id, &probe, 1), 0);
    EXPECT_EQ(probe, 'u');

    const std::string sent("hel\0\x10\r\n\xff", 8);
    pty.write(sent);
    ASSERT_TRUE(wait_in_queue(id, 8));
    EXPECT_EQ(poll_once(id).cbInQue, 8);
    char buf[16];
    ASSERT_EQ(ReadComm(id, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(poll_once(id).cbInQue, 5);
    ASSERT_EQ(ReadComm(id, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), sent.substr(3));
    EXPECT_EQ(poll_once(id).cbInQue, 0);
}

TEST(CommIO, BytesWeWriteReachThePeerUnchanged) {
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    ASSERT_EQ(WriteComm(id, all.data(), int(all.size())), 256);
    std::string got = pty.read_exactly(256);
    EXPECT_EQ(testsupport::hex(got), testsupport::hex(all));
    // A pty cannot say what it still holds, so the driver counts the bytes as
    // on their way until the line rate has carried them (256 bytes: 67 ms).
    EXPECT_GT(poll_once(id).cbOutQue, 0);
    bool drained = false;
    for (int i = 0; i < 400 && !drained; ++i) drained = poll_once(id).cbOutQue == 0;
    EXPECT_TRUE(drained);
}

TEST(CommIO, WriteCommWaitsForAPeerThatStoppedReadingAndDropsNothing) {
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);

    // Far more than the pseudo-terminal and the driver's queue hold together.
    constexpr size_t kTotal = 1 << 20;
    std::string data(kTotal, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }

    std::atomic<size_t> accepted{0};
    std::atomic<bool> stalled{false};
    std::atomic<bool> read_all{false};
    std::string got;
    std::thread reader([&] {
        // Hold back until the writer stops making progress: the line is full.
        size_t last = accepted;
        auto quiet_since = steady_clock::now();
        auto deadline = steady_clock::now() + seconds(20);
        while (steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
            size_t now = accepted;
            if (now != last) {
                last = now;
                quiet_since = steady_clock::now();
            } else if (steady_clock::now() - quiet_since > milliseconds(300)) {
                stalled = now < kTotal;
                break;
            }
        }
        got = pty.read_exactly(kTotal, seconds(30));
        read_all = true;
    });

    constexpr int kChunk = 1000;
    int short_put = -1;
    for (size_t done = 0; done < kTotal;) {
        int n = int(std::min<size_t>(kChunk, kTotal - done));
        int put = WriteComm(id, data.data() + done, n);
        if (put != n) {
            short_put = put;
            accepted = kTotal;
            break;
        }
        done += size_t(n);
        accepted = done;
    }
    // The last of it may still be in the driver's queue: polls hand it over.
    // (cbOutQue is no measure here: it also counts what the line rate has
    // not carried yet, and 1 MiB is minutes at 38,400 bit/s.)
    while (!read_all) poll_once(id);
    reader.join();

    EXPECT_EQ(short_put, -1) << "WriteComm took only part of a chunk";
    EXPECT_TRUE(stalled) << "the writer never had to wait: the test did not fill the line";
    ASSERT_EQ(got.size(), kTotal);
    size_t first_bad = 0;
    while (first_bad < kTotal && got[first_bad] == data[first_bad]) ++first_bad;
    EXPECT_EQ(first_bad, kTotal) << "the bytes differ from byte " << first_bad;
}

TEST(CommIO, AByteIsSeenPromptlyAfterTheDriverWentIdle) {
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);

    for (int round = 0; round < 5; ++round) {
        // Long enough idle that the driver sleeps and answers polls from memory.
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(poll_once(id).cbInQue, 0);

        std::atomic<int64_t> sent_at{0};
        std::thread peer([&] {
            std::this_thread::sleep_for(milliseconds(30 + 17 * round));
            sent_at = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
            pty.write("R");
        });
        auto deadline = steady_clock::now() + seconds(10);
        int64_t seen_at = 0;
        while (steady_clock::now() < deadline) {
            if (poll_once(id).cbInQue > 0) {
                seen_at =
                    duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
                break;
            }
        }
        peer.join();
        ASSERT_NE(seen_at, 0) << "the byte was never seen";
        EXPECT_LT(seen_at - sent_at, 500000)
            << "round " << round << ": seen " << (seen_at - sent_at) / 1000
            << " ms after it was written";
        char c;
        ASSERT_EQ(ReadComm(id, &c, 1), 1);
        EXPECT_EQ(c, 'R');
    }
}

// ------------------------------------------------------------- hang-up

// Three bytes wait in the receive queue when the modem goes away.
class HangUpWithBytesQueued : public ::testing::Test {
protected:
    void SetUp() override {
        id = open_configured(pty);
        guard.id = id;
        ASSERT_GT(id, 0);
        pty.write("abc");
        ASSERT_TRUE(wait_in_queue(id, 3));
        pty.close_master();
    }
    Pty pty;
    int id = 0;
    Port guard{0};
};

TEST_F(HangUpWithBytesQueued, IsReportedToAReceiverOnlyAfterTheBytesWereRead) {
    // Polls keep reporting the bytes.
    COMSTAT st;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_NO_THROW(GetCommError(id, &st)) << "poll " << i;
        ASSERT_EQ(st.cbInQue, 3);
    }
    char buf[3];
    ASSERT_EQ(ReadComm(id, buf, 2), 2);
    ASSERT_NO_THROW(GetCommError(id, &st));
    EXPECT_EQ(st.cbInQue, 1);
    ASSERT_EQ(ReadComm(id, buf + 2, 1), 1);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_THROW(GetCommError(id, &st), platform::LineLost);
    EXPECT_THROW(GetCommError(id, &st), platform::LineLost) << "a dead line came back to life";
}

TEST_F(HangUpWithBytesQueued, ASenderHearsOfItAtOnceAndTheBytesStayReadable) {
    // Nothing sent can arrive, so a sender must not wait for the queued
    // input to be read before it hears that the line is gone.
    COMSTAT st;
    char x = 'x';
    WriteComm(id, &x, 1);
    EXPECT_THROW(GetCommError(id, &st), platform::LineLost);
    EXPECT_THROW(WriteComm(id, &x, 1), platform::LineLost);
    char buf[3];
    ASSERT_EQ(ReadComm(id, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(HangUp, AnIdleDriverReportsItAndSaysWhichPort) {
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);
    for (int i = 0; i < 3000; ++i) poll_once(id);  // asleep, answering from memory
    pty.close_master();

    std::string what;
    auto deadline = steady_clock::now() + seconds(10);
    COMSTAT st;
    while (what.empty() && steady_clock::now() < deadline) {
        try {
            GetCommError(id, &st);
        } catch (const platform::LineLost& e) {
            what = e.what();
        }
    }
    ASSERT_FALSE(what.empty()) << "the hang-up was never reported";
    EXPECT_NE(what.find("COM3"), std::string::npos) << what;
    EXPECT_NE(what.find(pty.slave_path()), std::string::npos) << what;
}

// ------------------------------------------------------------- modem-status lines

namespace {

// A modem whose lines the test sets: the driver reads them through the seam
// instead of TIOCMGET, which a pseudo-terminal does not have.
std::atomic<int> g_lines{0};
std::atomic<bool> g_has_lines{true};

int fake_lines(int, int* bits) {
    if (!g_has_lines) return -1;
    *bits = g_lines;
    return 0;
}

struct FakeModemLines {
    FakeModemLines(bool has_lines, int at_open) {
        g_has_lines = has_lines;
        g_lines = at_open;
        platform::set_modem_status_reader(fake_lines);
    }
    ~FakeModemLines() { platform::set_modem_status_reader(nullptr); }
};

// Polls until LineLost (its text) or the time is up ("").
std::string poll_until_lost(int id, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    COMSTAT st;
    while (steady_clock::now() < deadline) {
        try {
            GetCommError(id, &st);
        } catch (const platform::LineLost& e) {
            return e.what();
        }
    }
    return "";
}

}  // namespace

TEST(ModemLines, DsrFallingWhileOpenIsTheModemGoingAwayOnceTheQueuedBytesAreRead) {
    FakeModemLines modem(true, TIOCM_DSR | TIOCM_CTS);
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);
    EXPECT_EQ(poll_until_lost(id, milliseconds(300)), "") << "lost while DSR was up";

    pty.write("ab");
    ASSERT_TRUE(wait_in_queue(id, 2));
    g_lines = TIOCM_CTS;
    // The bytes that came before are still there to be read ...
    COMSTAT st;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_NO_THROW(GetCommError(id, &st));
        ASSERT_EQ(st.cbInQue, 2);
    }
    char buf[2];
    ASSERT_EQ(ReadComm(id, buf, 2), 2);
    // ... and then the line is gone, saying which port and why.
    std::string what = poll_until_lost(id, seconds(3));
    EXPECT_NE(what.find("COM3 (" + pty.slave_path() + ")"), std::string::npos) << what;
    EXPECT_NE(what.find("DSR"), std::string::npos) << what;
}

TEST(ModemLines, AnIdleDriverNoticesDsrFallingWithinAboutASecond) {
    FakeModemLines modem(true, TIOCM_DSR);
    Pty pty;
    int id = open_configured(pty);
    Port guard(id);
    ASSERT_GT(id, 0);
    for (int i = 0; i < 200000; ++i) poll_once(id);  // asleep, answering from credit
    g_lines = 0;
    auto start = steady_clock::now();
    std::string what = poll_until_lost(id, seconds(5));
    auto took = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_NE(what.find("DSR"), std::string::npos) << "not noticed in 5 s";
    EXPECT_LT(took, 2500) << "noticed after " << took << " ms";
}

TEST(ModemLines, AreNotWatchedWhereThereAreNoneOrDsrWasDownAtOpen) {
    struct Case {
        const char* why;
        bool has_lines;
        int at_open;
    } cases[] = {
        {"a device without modem-status lines", false, 0},
        {"a modem that was off at open", true, TIOCM_CTS},
    };
    for (const Case& c : cases) {
        FakeModemLines modem(c.has_lines, c.at_open);
        Pty pty;
        int id = open_configured(pty);
        Port guard(id);
        ASSERT_GT(id, 0) << c.why;
        g_lines = 0;
        EXPECT_EQ(poll_until_lost(id, milliseconds(1500)), "") << c.why;
        pty.write("x");
        EXPECT_TRUE(wait_in_queue(id, 1)) << c.why << ": the port stopped working";
    }
}

// ------------------------------------------------------------- keys in an idle wait

namespace {

// Standard input a pipe the test types into, and a console session on it.
class KeysOnAPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(keys_), 0);
        saved_stdin_ = dup(STDIN_FILENO);
        dup2(keys_[0], STDIN_FILENO);
        console_ = std::make_unique<platform::ConsoleSession>();
        id = open_configured(pty);
        guard.id = id;
        ASSERT_GT(id, 0);
    }
    void TearDown() override {
        console_.reset();
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        close(keys_[0]);
        close(keys_[1]);
    }
    // Runs the 100,000 empty polls of one idle limit with a key typed
    // key_after into it; returns how long after the key they ended, and
    // sets *seen to how long after the key kbhit() first said so.
    milliseconds idle_limit_with_a_key(milliseconds key_after, milliseconds* seen) {
        // A byte from the modem first: the idle run starts afresh with it.
        pty.write("x");
        EXPECT_TRUE(wait_in_queue(id, 1));
        char x;
        EXPECT_EQ(ReadComm(id, &x, 1), 1);
        std::atomic<int64_t> typed{0};
        std::thread typist([&] {
            std::this_thread::sleep_for(key_after);
            typed = steady_clock::now().time_since_epoch().count();
            (void)!write(keys_[1], "k", 1);
        });
        *seen = milliseconds(-1);
        for (long i = 0; i < 100000; ++i) {
            EXPECT_EQ(poll_once(id).cbInQue, 0);
            if (seen->count() < 0 && typed && kbhit())
                *seen = duration_cast<milliseconds>(steady_clock::now().time_since_epoch() -
                                                    steady_clock::duration(typed.load()));
        }
        auto end = steady_clock::now().time_since_epoch() - steady_clock::duration(typed.load());
        typist.join();
        EXPECT_NE(typed.load(), 0) << "the polls ended before the key was typed";
        EXPECT_EQ(getch(), 'k');
        return duration_cast<milliseconds>(end);
    }

    Pty pty;
    int id = 0;
    Port guard{0};

private:
    int keys_[2] = {-1, -1};
    int saved_stdin_ = -1;
    std::unique_ptr<platform::ConsoleSession> console_;
};

}  // namespace

TEST_F(KeysOnAPipe, AKeyWakesTheIdleSleepButDoesNotShortenTheWait) {
    milliseconds seen;
    milliseconds end = idle_limit_with_a_key(milliseconds(300), &seen);
    EXPECT_GE(seen.count(), 0) << "kbhit never saw the key";
    EXPECT_LT(seen.count(), 200) << "the key waited for the sleep to end";
    EXPECT_GT(end.count(), 500) << "the key cut the wait for the modem short";
}

TEST_F(KeysOnAPipe, OnAPortSetSoAKeyEndsTheIdleWait) {
    ASSERT_EQ(set_comm_key_ends_idle(id, true), 0);
    milliseconds seen;
    milliseconds end = idle_limit_with_a_key(milliseconds(300), &seen);
    EXPECT_LT(end.count(), 200) << "the polls went on for the rest of the idle limit";
    // Set back, a key no longer ends it.
    ASSERT_EQ(set_comm_key_ends_idle(id, false), 0);
    end = idle_limit_with_a_key(milliseconds(300), &seen);
    EXPECT_GT(end.count(), 500);
}
