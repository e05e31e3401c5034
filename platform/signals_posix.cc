#include "platform/signals.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace platform {
namespace {

volatile sig_atomic_t g_stop = 0;          // the first stop signal, or 0
volatile sig_atomic_t g_again = 0;         // a further stop signal came before the close
volatile sig_atomic_t g_closing = 0;       // the close has begun
volatile sig_atomic_t g_watch_write = -1;  // stop_watch_fd()'s writing end, or -1
int g_watch_read = -1;

constexpr int kFixedStops[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1,
    SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
};
constexpr int kCrashSignals[] = {
    SIGSEGV,   SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

struct Kept {
    volatile sig_atomic_t used;
    int fd;
    bool exclusive;
    termios settings;
};
Kept g_kept[kMaxKeptForCrash];

// Dispositions found at install, by signal number, to put back at the end.
struct sigaction g_old[NSIG];
bool g_changed[NSIG];
sigset_t g_old_mask;

void restore_kept() {
    for (Kept& k : g_kept) {
        if (!k.used) continue;
        tcsetattr(k.fd, TCSANOW, &k.settings);
        if (k.exclusive) ioctl(k.fd, TIOCNXCL);
    }
}

extern "C" void on_stop(int sig) {
    if (g_closing) {
        // The close overran its time, or the user insists: end now.
        restore_kept();
        _exit(128 + g_stop);
    }
    if (g_stop)
        g_again = 1;
    else
        g_stop = sig;
    if (g_watch_write >= 0) {
        int saved = errno;
        ssize_t ignored = write(g_watch_write, "", 1);
        (void)ignored;
        errno = saved;
    }
}

extern "C" void on_crash(int sig) {
    restore_kept();
    // SA_RESETHAND has put the default action back; raising again ends the
    // process with the signal, and a core dump where those are enabled.
    raise(sig);
}

bool is_stop(int sig) {
    for (int s : kFixedStops)
        if (s == sig) return true;
    return sig >= SIGRTMIN && sig <= SIGRTMAX;
}

void install(int sig, void (*handler)(int), int flags, sigset_t* handled) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    if (sigaction(sig, &sa, &g_old[sig]) == 0) {
        g_changed[sig] = true;
        sigaddset(handled, sig);
    }
}

}  // namespace

SignalGuard::SignalGuard() {
    g_stop = g_again = g_closing = 0;
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig = 1; sig < NSIG; ++sig) {
        // no SA_RESTART: a signal must cut a wait short
        if (is_stop(sig)) install(sig, on_stop, 0, &handled);
    }
    for (int sig : kCrashSignals) install(sig, on_crash, SA_RESETHAND | SA_NODEFER, &handled);
    install(SIGXFSZ, SIG_IGN, 0, &handled);
    sigprocmask(SIG_UNBLOCK, &handled, &g_old_mask);
}

SignalGuard::~SignalGuard() {
    alarm(0);
    sigprocmask(SIG_SETMASK, &g_old_mask, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (g_changed[sig]) sigaction(sig, &g_old[sig], nullptr);
        g_changed[sig] = false;
    }
}

void check_stop() {
    if (g_stop && !g_closing) throw Stopped(g_stop);
}

int stop_watch_fd() {
    if (g_watch_read >= 0) return g_watch_read;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    g_watch_read = fds[0];
    g_watch_write = fds[1];
    if (g_stop) {
        ssize_t ignored = write(fds[1], "", 1);
        (void)ignored;
    }
    return g_watch_read;
}

bool begin_close(unsigned seconds) {
    // From here on a further stop ends the process in the handler; one that
    // came before this line is seen below.
    g_closing = 1;
    if (g_again) return false;
    signal(SIGPIPE, SIG_IGN);
    alarm(seconds);
    return true;
}

bool keep_for_crash(int fd, const termios& settings, bool exclusive) {
    for (Kept& k : g_kept) {
        if (!k.used) {
            k.fd = fd;
            k.exclusive = exclusive;
            k.settings = settings;
            k.used = 1;
            return true;
        }
    }
    return false;
}

void forget_for_crash(int fd) {
    for (Kept& k : g_kept)
        if (k.used && k.fd == fd) k.used = 0;
}

}  // namespace platform
