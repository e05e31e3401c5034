#include "platform/signals.h"

#include <unistd.h>
#include <csignal>
#include <cstring>

namespace platform {
namespace {

volatile sig_atomic_t g_stop = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct Kept {
    volatile sig_atomic_t used;
    int fd;
    termios settings;
};
Kept g_kept[4];

struct sigaction g_old_stop[sizeof kStopSignals / sizeof kStopSignals[0]];
struct sigaction g_old_crash[sizeof kCrashSignals / sizeof kCrashSignals[0]];

extern "C" void on_stop(int sig) { g_stop = sig; }

extern "C" void on_crash(int sig) {
    for (Kept& k : g_kept)
        if (k.used) tcsetattr(k.fd, TCSANOW, &k.settings);
    // SA_RESETHAND has put the default action back; raising again ends the
    // process with the signal, and a core dump where those are enabled.
    raise(sig);
}

}  // namespace

SignalGuard::SignalGuard() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    sa.sa_flags = 0;  // no SA_RESTART: a signal must cut a wait short
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
        sigaction(kStopSignals[i], &sa, &g_old_stop[i]);
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
        sigaction(kCrashSignals[i], &sa, &g_old_crash[i]);
}

SignalGuard::~SignalGuard() {
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
        sigaction(kStopSignals[i], &g_old_stop[i], nullptr);
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
        sigaction(kCrashSignals[i], &g_old_crash[i], nullptr);
}

int stop_signal() { return g_stop; }

void check_stop() {
    if (g_stop) throw Stopped(g_stop);
}

void keep_for_crash(int fd, const termios& settings) {
    for (Kept& k : g_kept) {
        if (!k.used) {
            k.fd = fd;
            k.settings = settings;
            k.used = 1;
            return;
        }
    }
}

void forget_for_crash(int fd) {
    for (Kept& k : g_kept)
        if (k.used && k.fd == fd) k.used = 0;
}

}  // namespace platform
