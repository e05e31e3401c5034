#include "pty_port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace modemsim {

PtyPort::~PtyPort() {
    close();
    if (!link_.empty()) {
        // Remove the link only if it is still ours; someone may have replaced it meanwhile.
        char target[256];
        ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            if (slave_name_ == target) unlink(link_.c_str());
        }
    }
}

bool PtyPort::open(const std::string& link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::perror("modemsim: pty");
        return false;
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        std::perror("modemsim: ptsname");
        return false;
    }
    slave_name_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        std::perror(("modemsim: " + slave_name_).c_str());
        return false;
    }
    // Raw from the start: a fresh pty echoes and maps CR to LF, which would garble the first
    // command the host sends before (or without) configuring the port.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave_, TCSANOW, &t);

    if (!link.empty()) {
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) unlink(link.c_str());
        if (symlink(slave_name_.c_str(), link.c_str()) != 0) {
            std::perror(("modemsim: link " + link).c_str());
            return false;
        }
        link_ = link;
    }
    return true;
}

bool PtyPort::give_access(const std::string& group, int mode) {
    if (!group.empty()) {
        char* end = nullptr;
        unsigned long number = std::strtoul(group.c_str(), &end, 10);
        gid_t gid = static_cast<gid_t>(number);
        if (*end != '\0') {
            const struct group* g = getgrnam(group.c_str());
            if (!g) {
                std::fprintf(stderr, "modemsim: --pty-group %s: no such group\n", group.c_str());
                return false;
            }
            gid = g->gr_gid;
        }
        if (fchown(slave_, static_cast<uid_t>(-1), gid) != 0) {
            std::fprintf(stderr, "modemsim: cannot give %s to the group %s: %s\n",
                         slave_name_.c_str(), group.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (mode >= 0 && fchmod(slave_, static_cast<mode_t>(mode)) != 0) {
        std::fprintf(stderr, "modemsim: cannot give %s the mode %o: %s\n", slave_name_.c_str(),
                     static_cast<unsigned>(mode), std::strerror(errno));
        return false;
    }
    return true;
}

void PtyPort::close() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
}

void PtyPort::send(const void* p, size_t n) {
    if (silent_ || n == 0) return;
    if (out_.push(p, n) < n && !overflow_logged_) {
        overflow_logged_ = true;
        log_.event("output-overflow");
    }
}

bool PtyPort::flush() {
    bool wrote = false;
    while (!out_.empty() && master_ >= 0) {
        size_t n = 0;
        const uint8_t* p = out_.front(n);
        ssize_t w = write(master_, p, n);
        if (w > 0) {
            out_.pop(static_cast<size_t>(w));
            wrote = true;
            last_write_real_ = clock_.real();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        break;  // EAGAIN: the host's input side is full; POLLOUT tells us when it has room
    }
    return wrote;
}

bool PtyPort::read() {
    ssize_t n = ::read(master_, in_.data(), in_.size());
    if (n <= 0) return false;  // EAGAIN; EIO cannot happen while we hold the slave open
    in_pos_ = 0;
    in_len_ = static_cast<size_t>(n);
    return true;
}

void PtyPort::set_cts(bool on) {
    if (slave_ < 0 || on == cts_on_) return;
    if (tcflow(slave_, on ? TCOON : TCOOFF) != 0) return;
    cts_on_ = on;
    log_.event(on ? "cts-on" : "cts-off");
}

bool PtyPort::host_released() const {
    if (slave_ < 0) return true;
    if (flock(slave_, LOCK_EX | LOCK_NB) != 0) return false;
    flock(slave_, LOCK_UN);
    return true;
}

void PtyPort::end_exclusive() {
    if (slave_ >= 0) ioctl(slave_, TIOCNXCL);
}

size_t PtyPort::unread_by_host() const {
    int n = 0;
    if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
}

namespace {

int baud_of(const termios& t) {
    static constexpr std::pair<speed_t, int> kSpeeds[] = {
        {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    int baud = 0;
    for (auto [code, value] : kSpeeds)
        if (cfgetospeed(&t) == code) baud = value;
    return baud;
}

}  // namespace

int PtyPort::baud() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return baud_of(t);
}

void PtyPort::log_settings() {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return;
    int baud = baud_of(t);
    int bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 6;
    char parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    char buf[96];
    std::snprintf(buf, sizeof buf, "port %d %d%c%d crtscts=%d raw=%d", baud, bits, parity,
                  (t.c_cflag & CSTOPB) ? 2 : 1, (t.c_cflag & CRTSCTS) ? 1 : 0,
                  (t.c_lflag & (ICANON | ECHO)) == 0 ? 1 : 0);
    if (port_seen_ != buf) {
        port_seen_ = buf;
        log_.event("%s", buf);
    }
}

}  // namespace modemsim
