// The communications driver over a real pseudo-terminal: parsing, opening and
// its refusals, the settings it gives the device and puts back, and moving
// bytes both ways, including back-pressure, idle waking and hang-up.
#include "platform/comm.h"
#include "platform/comm_status_seam.h"
#include "platform/console.h"
#include "platform/line_rates.h"

#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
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
using testsupport::Pty;
using testsupport::ScopedEnv;

namespace {

// Closes a port opened by a test, however the test ends.
struct Port {
    int id;
    explicit Port(int i) : id(i) {}
    ~Port() {
        if (id > 0) CloseComm(id);
    }
};

int open_on(const std::string& path, const char* name = "COM3") {
    ScopedEnv env(name, path.c_str());
    return OpenComm(name, 1024, 1024);
}

// Opens the port and gives it the settings the answering machine uses.
int open_configured(const Pty& pty) {
    int id = open_on(pty.slave_path());
    if (id <= 0) return id;
    DCB dcb;
    EXPECT_EQ(BuildCommDCB("COM3:24,n,8,1", &dcb), 0);
    dcb.Id = int16_t(id);
    dcb.BaudRate = CBR_38400;
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsflow = 1;
    int err = SetCommState(&dcb);
    EXPECT_EQ(err, 0);
    return id;
}

COMSTAT poll_once(int id) {
    COMSTAT st;
    EXPECT_EQ(GetCommError(id, &st), 0);
    return st;
}

// Polls until the receive queue holds n bytes (or ten seconds pass).
bool wait_in_queue(int id, int n) {
    auto deadline = steady_clock::now() + seconds(10);
    while (steady_clock::now() < deadline)
        if (poll_once(id).cbInQue >= n) return true;
    return false;
}

}  // namespace

// ------------------------------------------------------------- OpenComm refusals

TEST(OpenComm, EachRefusalHasItsOwnValue) {
    testsupport::TempDir dir;
    std::string plain = dir.file("plain-file");
    testsupport::write_file(plain, "not a port");
    std::string too_long(5000, 'x');  // longer than any path the system takes

    struct Case {
        const char* why;
        std::string path;
        int expected;
    } cases[] = {
        {"missing path", dir.file("no-such-device"), kCommNoDevice},
        {"missing directory", dir.file("no-such-dir/ttyS0"), kCommNoDevice},
        {"path through a plain file", plain + "/tty", kCommNoDevice},
        {"path longer than the system takes", "/" + too_long, kCommNoDevice},
        {"/dev/null is not a terminal", "/dev/null", kCommNotTerminal},
        {"a regular file", plain, kCommNotTerminal},
        {"a directory", dir.path(), kCommNotTerminal},
    };
    for (const Case& c : cases) {
        int id = open_on(c.path);
        Port guard(id);
        EXPECT_EQ(id, c.expected) << c.why << ": " << c.path;
    }
}

TEST(OpenComm, ALongPathToARealDeviceIsOpenedAndNamedWhole) {
    // 299 characters: a chain of directories and a link to the pty at its end.
    Pty pty;
    testsupport::TempDir dir;
    std::string path = dir.path();
    while (path.size() < 299 - 40) {
        path += "/" + std::string(30, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    }
    path += "/";
    path += std::string(299 - path.size(), 'm');
    ASSERT_EQ(path.size(), 299u);
    ASSERT_EQ(symlink(pty.slave_path().c_str(), path.c_str()), 0) << path;

    int id = open_on(path);
    Port guard(id);
    ASSERT_GT(id, 0) << "refused a path of 299 characters";
    const char* name = nullptr;
    const char* device = nullptr;
    ASSERT_EQ(get_comm_device(id, &name, &device), 0);
    EXPECT_STREQ(name, "COM3");
    EXPECT_EQ(std::string(device), path);
}

namespace {

// Runs fn in a child process and returns what it returned (1001-1002 when
// the child could not report). fn must not use gtest assertions.
int run_in_child(const std::function<int()>& fn) {
    int result[2];
    if (pipe(result) < 0) return 1001;
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        int r = fn();
        (void)!write(result[1], &r, sizeof r);
        _exit(0);
    }
    close(result[1]);
    int r = 1002;
    (void)!read(result[0], &r, sizeof r);
    close(result[0]);
    int status;
    waitpid(pid, &status, 0);
    return r;
}

}  // namespace

TEST(OpenComm, TheProgramsOwnConsoleIsRefusedAndLeftAlone) {
    // The console is a pty: the child's standard descriptors and, after
    // setsid, its controlling terminal, reached as /dev/tty too.
    Pty console;
    termios before = console.slave_settings();
    const std::string path = console.slave_path();
    struct Case {
        const char* why;
        std::string com3;
        bool as_stdin;  // the pty is standard input (otherwise only stdout)
        bool as_ctty;
    } cases[] = {
        {"its standard input", path, true, false},
        {"its standard output", path, false, false},
        {"its controlling terminal by name", path, false, true},
        {"its controlling terminal as /dev/tty", "/dev/tty", false, true},
    };
    for (const Case& c : cases) {
        int r = run_in_child([&] {
            int dev_null = open("/dev/null", O_RDWR);
            dup2(dev_null, STDIN_FILENO);
            dup2(dev_null, STDOUT_FILENO);
            dup2(dev_null, STDERR_FILENO);
            if (c.as_ctty) {
                setsid();
                int fd = open(path.c_str(), O_RDWR);  // becomes the controlling terminal
                if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) < 0) return 1003;
                close(fd);
            } else {
                int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
                if (fd < 0) return 1003;
                dup2(fd, c.as_stdin ? STDIN_FILENO : STDOUT_FILENO);
                close(fd);
            }
            int id = open_on(c.com3);
            if (id > 0) CloseComm(id);
            return id;
        });
        EXPECT_EQ(r, kCommIsConsole) << c.why;
    }
    termios after = console.slave_settings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the console's settings changed";
    // No lock was left on it either.
    int id = open_on(path);
    Port guard(id);
    EXPECT_GT(id, 0);
}

TEST(OpenComm, NamesOtherThanComNAreRefused) {
    Pty pty;
    for (const char* name : {"LPT1", "COM", "COM0", "COM3x", "com3", "COM-1"}) {
        ScopedEnv env(name, pty.slave_path().c_str());
        int id = OpenComm(name, 1024, 1024);
        Port guard(id);
        EXPECT_EQ(id, kCommBadDefinition) << name;
    }
    EXPECT_EQ(OpenComm(nullptr, 1024, 1024), kCommBadDefinition);
}

TEST(OpenComm, TheDefaultDeviceIsTtySOfThePortNumberLessOne) {
    // COM9 with no variable is /dev/ttyS8, which no test machine should have;
    // pointing COM9 elsewhere must change the answer.
    ScopedEnv unset("COM9", nullptr);
    struct stat st;
    if (stat("/dev/ttyS8", &st) == 0) GTEST_SKIP() << "this machine has a /dev/ttyS8";
    EXPECT_EQ(OpenComm("COM9", 1024, 1024), kCommNoDevice);
    Pty pty;
    int id = open_on(pty.slave_path(), "COM9");
    Port guard(id);
    EXPECT_GT(id, 0);
}

TEST(OpenComm, ASecondOpenOfTheSamePortIsRefusedAndTheHolderKeepsWorking) {
    Pty pty;
    int first = open_configured(pty);
    Port guard(first);
    ASSERT_GT(first, 0);
    termios before = pty.slave_settings();

    int second = open_on(pty.slave_path(), "COM4");
    Port guard2(second);
    EXPECT_EQ(second, kCommInUse);

    termios after = pty.slave_settings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0)
        << "the refused open changed the holder's settings";
    pty.write("still here");
    ASSERT_TRUE(wait_in_queue(first, 10));
    char buf[16] = {};
    EXPECT_EQ(ReadComm(first, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "still here");
}

namespace {

// A separate process that holds flock(2) on path until released.
class FlockHolder {
public:
    explicit FlockHolder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) < 0 || pipe(release) < 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);  // returns when the parent lets go or dies
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 'n';
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        EXPECT_EQ(ok, 'y') << "the holder could not take the lock";
    }
    ~FlockHolder() { release(); }
    void release() {
        if (pid_ <= 0) return;
        close(release_);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Runs fn in a child process with no privileges (as nobody when we are
// root) and returns what it returned, or 1000 when privileges could not be
// dropped. fn must not use gtest assertions.
int run_unprivileged(const std::function<int()>& fn) {
    return run_in_child([&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0))
            return 1000;
        return fn();
    });
}

}  // namespace

TEST(OpenComm, APortLockedByAnotherProgramIsRefusedUntilReleased) {
    Pty pty;
    FlockHolder holder(pty.slave_path());
    {
        int id = open_on(pty.slave_path());
        Port guard(id);
        EXPECT_EQ(id, kCommInUse);
    }
    holder.release();
    int id = open_on(pty.slave_path());
    Port guard(id);
    EXPECT_GT(id, 0) << "refused after the other program let go";
}

TEST(OpenComm, TheKernelsExclusiveHoldKeepsOutOtherUsers) {
    Pty pty;
    ASSERT_EQ(chmod(pty.slave_path().c_str(), 0666), 0);
    std::string path = pty.slave_path();
    // A program that does not take the flock, and one that does (OpenComm).
    auto plain_open = [path] {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        return fd >= 0 ? 0 : errno;
    };
    auto comm_open = [path] {
        int id = open_on(path);
        if (id > 0) CloseComm(id);
        return id > 0 ? 1 : id;
    };

    // Without a holder an unprivileged user may open it: the refusals below
    // then come from the exclusive hold, not from permissions.
    int alone = run_unprivileged(plain_open);
    if (alone == 1000) GTEST_SKIP() << "cannot drop privileges here";
    ASSERT_EQ(alone, 0) << std::strerror(alone);
    ASSERT_EQ(run_unprivileged(comm_open), 1);

    int id = open_on(path);
    Port guard(id);
    ASSERT_GT(id, 0);
    EXPECT_EQ(run_unprivileged(plain_open), EBUSY)
        << "the kernel let another user open the held port";
    EXPECT_EQ(run_unprivileged(comm_open), kCommInUse);
    CloseComm(id);
    guard.id = 0;
    EXPECT_EQ(run_unprivileged(plain_open), 0) << "the exclusive hold outlived CloseComm";
    EXPECT_EQ(run_unprivileged(comm_open), 1) << "the port stayed locked after CloseComm";
}

TEST(OpenComm, ADeviceTheUserMayNotOpenIsNoPermission) {
    Pty pty;
    ASSERT_EQ(chmod(pty.slave_path().c_str(), 0600), 0);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(pty.slave_path().c_str(), 0), 0);
    }
    std::string path = pty.slave_path();
    int r = run_unprivileged([path] {
        int id = open_on(path);
        if (id > 0) CloseComm(id);
        return id;
    });
    if (r == 1000) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(r, kCommNoPermission);
}

// ------------------------------------------------------------- identifiers

TEST(OpenComm, IdentifiersAreNeverZeroEvenOnDescriptorZero) {
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    Pty pty;
    close(0);
    int id = open_on(pty.slave_path());
    bool on_zero = fcntl(0, F_GETFD) >= 0;
    // The port works although its descriptor is 0.
    std::string got;
    if (id > 0) {
        pty.write("z");
        if (wait_in_queue(id, 1)) {
            char c;
            if (ReadComm(id, &c, 1) == 1) got = c;
        }
        CloseComm(id);
    }
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_TRUE(on_zero) << "the port did not take descriptor 0; the test shows nothing";
    EXPECT_GT(id, 0);
    EXPECT_EQ(got, "z");
}

TEST(OpenComm, EveryOpenPortHasItsOwnNonZeroIdentifierUntilTheSlotsRunOut) {
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<std::unique_ptr<Port>> ports;
    std::vector<int> ids;
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        int id = open_on(ptys.back()->slave_path());
        ports.push_back(std::make_unique<Port>(id));
        if (id > 0)
            ids.push_back(id);
        else
            refused = id;
    }
    ASSERT_EQ(ids.size(), 4u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end())
        << "two ports share an identifier";
    EXPECT_EQ(refused, kCommTooMany);

    // A closed slot is free again.
    CloseComm(ports[0]->id);
    ports[0]->id = 0;
    int again = open_on(ptys[4]->slave_path());
    Port guard(again);
    EXPECT_GT(again, 0);
}

TEST(CommCalls, AnIdentifierThatNamesNoOpenPortIsRefused) {
    char buf[4] = {};
    COMSTAT st;
    DCB dcb;
    for (int id : {0, -1, 1, 4, 5, 1000}) {
        EXPECT_EQ(GetCommError(id, &st), kCommNotOpen) << id;
        EXPECT_EQ(ReadComm(id, buf, 1), kCommNotOpen) << id;
        EXPECT_EQ(WriteComm(id, buf, 1), kCommNotOpen) << id;
        EXPECT_EQ(CloseComm(id), kCommNotOpen) << id;
        dcb.Id = int16_t(id);
        EXPECT_EQ(SetCommState(&dcb), kCommNotOpen) << id;
    }
}

// ------------------------------------------------------------- settings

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
