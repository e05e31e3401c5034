// Opening a port and closing it: which device a name stands for, the checks
// and locks that make it ours alone, and putting everything back at the end.
#include "platform/comm.h"
#include "platform/comm_port.h"
#include "platform/signals.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int refusal_for(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return kCommNoDevice;
        case EACCES:
        case EPERM:
        case EROFS: return kCommNoPermission;
        case EBUSY:
        case EWOULDBLOCK: return kCommInUse;
        case ENOTTY:
        case EISDIR: return kCommNotTerminal;
        default: return kCommOpenFailed;
    }
}

// Whether fd is the terminal the program talks to its user on: one of its
// standard descriptors (fd itself aside, should the port have landed on one),
// or its controlling terminal, which /dev/tty opens whatever its name.
bool is_console(int fd) {
    struct stat port;
    if (fstat(fd, &port) < 0) return false;
    for (int c = STDIN_FILENO; c <= STDERR_FILENO; ++c) {
        struct stat s;
        if (c != fd && isatty(c) && fstat(c, &s) == 0 && s.st_rdev == port.st_rdev) return true;
    }
    pid_t sid;
    return ioctl(fd, TIOCGSID, &sid) == 0 && sid == getsid(0);
}

// Closes fd, keeping errno, and returns refusal.
int refuse(int fd, int refusal, int err) {
    close(fd);
    errno = err;
    return refusal;
}

}  // namespace

int comm_device_path(const char* name, char* path, size_t size) {
    int number;
    if (!name || !platform::parse_port_name(name, &number)) return kCommBadDefinition;
    const char* env = std::getenv(name);
    int n = (env && *env) ? std::snprintf(path, size, "%s", env)
                          : std::snprintf(path, size, "/dev/ttyS%d", number - 1);
    return (n < 0 || size_t(n) >= size) ? kCommNoDevice : 0;
}

int OpenComm(const char* name, uint16_t cbInQueue, uint16_t cbOutQueue) {
    char path[PATH_MAX];
    int err = comm_device_path(name, path, sizeof path);
    if (err < 0) {
        errno = err == kCommNoDevice ? ENAMETOOLONG : EINVAL;
        return err;
    }
    int16_t id = 0;
    platform::Port* slot = platform::free_port(&id);
    if (!slot) {
        errno = EMFILE;
        return kCommTooMany;
    }

    // No controlling tty, not inherited by children, and non-blocking so that
    // the open does not wait for carrier and no later call can block.
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refusal_for(errno);
    if (!isatty(fd)) return refuse(fd, kCommNotTerminal, ENOTTY);
    // Before any lock or setting: the console must not be disturbed.
    if (is_console(fd)) return refuse(fd, kCommIsConsole, 0);
    // Two locks: flock keeps out programs that follow the convention (another
    // answer, minicom, picocom -l); TIOCEXCL makes the kernel refuse further
    // opens of the tty by anyone but root. Neither disturbs the holder.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int e = errno;
        return refuse(fd, e == EWOULDBLOCK ? kCommInUse : kCommOpenFailed, e);
    }
    termios saved;
    if (tcgetattr(fd, &saved) < 0) return refuse(fd, kCommNotTerminal, errno);
    // Registered before anything is changed, so that a crash puts it back.
    if (!platform::keep_for_crash(fd, saved, true)) return refuse(fd, kCommTooMany, 0);
    if (ioctl(fd, TIOCEXCL) < 0) {
        int e = errno;
        platform::forget_for_crash(fd);
        return refuse(fd, kCommOpenFailed, e);
    }

    // What the modem said before this open (answers to a run that was cut
    // off) answers none of this run's commands.
    tcflush(fd, TCIFLUSH);

    *slot = platform::Port();
    slot->id = id;
    slot->fd = fd;
    slot->saved = saved;
    std::snprintf(slot->name, sizeof slot->name, "%s", name);
    std::snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->rx_size = (cbInQueue == 0 || cbInQueue > kMaxQueue) ? kMaxQueue : cbInQueue;
    slot->tx_size = (cbOutQueue == 0 || cbOutQueue > kMaxQueue) ? kMaxQueue : cbOutQueue;
    slot->open = true;
    platform::start_status_watch(*slot);
    return id;
}

int get_comm_device(int16_t commid, const char** name, const char** path) {
    platform::Port* p = platform::port_of(commid);
    if (!p) return kCommNotOpen;
    if (name) *name = p->name;
    if (path) *path = p->path;
    return 0;
}

int CloseComm(int16_t commid) {
    platform::Port* p = platform::port_of(commid);
    if (!p) return kCommNotOpen;
    // Whatever the modem did not take by now is not waited for: the call is
    // over. Restore what we found, then let go of both locks. On a line that
    // went away these fail with EIO, and there is nothing to restore.
    // The kernel's exclusive hold is the tty's, not the descriptor's: it
    // outlives close while anyone else has the tty open. The flock dies with
    // the descriptor.
    bool restored = tcsetattr(p->fd, TCSANOW, &p->saved) == 0 || errno == EIO;
    platform::forget_for_crash(p->fd);
    platform::take_back_idle_polls(*p);
    restored = (ioctl(p->fd, TIOCNXCL) == 0 || errno == EIO) && restored;
    flock(p->fd, LOCK_UN);
    close(p->fd);
    int result = (restored || p->lost) ? 0 : kCommRestoreFailed;
    p->open = false;
    p->fd = -1;
    return result;
}
