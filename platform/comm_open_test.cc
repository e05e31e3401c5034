// The communications driver's opening of a port over a real
// pseudo-terminal: each refusal and its value, the console and other
// programs kept out, the identifiers it gives.
#include "platform/comm.h"

#include "comm_test_ports.h"
#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono;
using comm_test::open_configured;
using comm_test::open_on;
using comm_test::poll_once;
using comm_test::Port;
using comm_test::wait_in_queue;
using testsupport::Pty;
using testsupport::ScopedEnv;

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
