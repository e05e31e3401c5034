// Signals: how the program is stopped from outside, and what a crash restores.
//
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE only record that a stop was
// asked for (the handler sets a volatile sig_atomic_t and nothing else). The
// driver and the console look at that record in every wait and throw
// platform::Stopped, so the stack unwinds: the message being recorded is
// flushed and closed, the port and the terminal get their settings back, and
// the program ends with 128 + the signal's number. The handlers are installed
// without SA_RESTART, so a wait in poll(2) is cut short by the signal.
//
// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) cannot unwind. Its handler
// puts back the terminal settings registered with keep_for_crash() (tcsetattr
// is async-signal-safe) and raises the signal again with its default action.
#pragma once

#include <termios.h>
#include <stdexcept>

namespace platform {

struct Stopped : std::runtime_error {
    explicit Stopped(int sig) : std::runtime_error("stopped by a signal"), signo(sig) {}
    int signo;
};

// Installs the handlers for the life of the object and puts the previous ones
// back at the end.
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
};

// The signal that asked for a stop, or 0.
int stop_signal();

// Throws Stopped when a stop was asked for. Cheap: one load.
void check_stop();

// Settings to put back on fd if the program crashes; forget_for_crash(fd)
// removes them once they have been restored normally. Holds a few entries.
void keep_for_crash(int fd, const termios& settings);
void forget_for_crash(int fd);

}  // namespace platform
