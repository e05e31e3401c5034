#include "platform/console.h"

#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <iostream>

namespace {

struct Keys {
    int pending = -1;      // a byte read ahead by kbhit, not yet taken
    bool at_end = false;   // end of input: no key will ever come
    timespec last_look{};  // when the descriptor was last polled
    bool looked = false;
    bool session = false;  // a ConsoleSession is alive
};
Keys g_keys;

long micros_since(const timespec& t) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t.tv_sec) * 1000000L + (now.tv_nsec - t.tv_nsec) / 1000L;
}

// Reads one byte that poll said is there. A read of 0 or an error (EIO on a
// terminal that was hung up) is the end of input.
void take_byte() {
    unsigned char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            g_keys.pending = c;
            return;
        }
        if (n < 0 && errno == EINTR) {
            platform::check_stop();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        g_keys.at_end = true;
        return;
    }
}

// Polls standard input for up to timeout_ms; takes a byte when one is there.
void look(int timeout_ms) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int r = poll(&pfd, 1, timeout_ms);
    platform::check_stop();
    clock_gettime(CLOCK_MONOTONIC, &g_keys.last_look);
    g_keys.looked = true;
    if (r <= 0) return;
    if (pfd.revents & POLLNVAL) {
        g_keys.at_end = true;
        return;
    }
    // POLLHUP alone (a pipe whose writer has gone, nothing left) reads as end.
    take_byte();
}

}  // namespace

namespace platform {

namespace {
int g_sessions = 0;  // live ConsoleSession objects
}  // namespace

ConsoleSession::ConsoleSession() {
    if (g_sessions++ > 0) return;
    outer_ = true;
    g_keys = Keys();  // a new session reads standard input afresh
    g_keys.session = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
    if (isatty(STDOUT_FILENO)) std::cout << std::unitbuf;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        termios t = saved_;
        // Keys one at a time, no echo. No output flow control: with IXON,
        // Ctrl-S would stop our output, and the modem dialogue with it. ISIG
        // stays on so that Ctrl-C and Ctrl-\ still stop the call, but the
        // suspend character goes: a suspended program holds the line.
        t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL);
        t.c_iflag &= ~tcflag_t(IXON);
        t.c_cc[VSUSP] = _POSIX_VDISABLE;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (keep_for_crash(STDIN_FILENO, saved_)) {
            if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0)
                restore_ = true;
            else
                forget_for_crash(STDIN_FILENO);
        }
    }
}

ConsoleSession::~ConsoleSession() {
    --g_sessions;
    if (!outer_) return;
    g_keys.session = false;
    std::cout.flush();
    if (restore_) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        forget_for_crash(STDIN_FILENO);
    }
}

int key_watch_fd() {
    return (g_keys.session && g_keys.pending < 0 && !g_keys.at_end) ? STDIN_FILENO : -1;
}

void key_ready() { look(0); }

}  // namespace platform

int kbhit() {
    platform::check_stop();
    if (g_keys.pending >= 0) return 1;
    if (g_keys.at_end) return 0;
    if (g_keys.looked && micros_since(g_keys.last_look) < platform::kKeyCheckMicros) return 0;
    look(0);
    return g_keys.pending >= 0;
}

int getch() {
    while (g_keys.pending < 0 && !g_keys.at_end) look(100);
    int c = g_keys.pending;
    g_keys.pending = -1;
    return c;
}
