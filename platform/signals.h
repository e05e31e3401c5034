// Signals: how the program is stopped from outside, and what a crash restores.
//
// Every signal whose default action would end the process gets one of two
// treatments; none is left to kill the program with the terminals raw.
//
// Stops: requests from outside to end the call (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
// SIGPWR, SIGXCPU and the real-time signals). The handler only records the
// first one (a volatile sig_atomic_t). The driver and the console look at that
// record in every wait and throw platform::Stopped, so the stack unwinds: the
// message being recorded is written out and closed on the way. The program
// entry then runs the close (begin_close()): it takes the modem back to
// command mode and hangs up, and ends with 128 + the signal's number. The
// handlers are installed without SA_RESTART, so a wait in poll(2) is cut short.
//
// The close is bounded: begin_close() arms an alarm, and when it rings, or
// when any further stop signal comes during the close, the handler itself puts
// the registered terminal settings back and ends the process at once with the
// status of the first stop. SIGPIPE is ignored during the close, so a console
// that has gone away cannot cut the hang-up short.
//
// Crashes: faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS, SIGSTKFLT) cannot unwind. Their handler puts back
// the settings registered with keep_for_crash() (tcsetattr and ioctl are plain
// system calls, safe in a handler) and raises the signal again with its
// default action, so the process dies by it (and dumps core where enabled).
//
// SIGXFSZ is ignored: a write past the file-size limit then fails with EFBIG
// and is reported like any other failed write, instead of killing the call.
//
// All of these signals are unblocked when the handlers go in, so a mask
// inherited from whatever started the program cannot disarm them.
#pragma once

#include <termios.h>
#include <stdexcept>

namespace platform {

struct Stopped : std::runtime_error {
    explicit Stopped(int sig) : std::runtime_error("stopped by a signal"), signo(sig) {}
    int signo;
};

// Installs the handlers for the life of the object and puts the previous
// dispositions and mask back at the end. Only one may exist at a time.
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
};

// Throws Stopped when a stop was asked for and the close has not begun.
// Cheap: one load while no stop is pending.
void check_stop();

// A descriptor that becomes readable once a stop has been asked for, for a
// wait that would not see the stop otherwise (an event loop that polls again
// after EINTR). Made on the first call: a pipe, both ends non-blocking and
// close-on-exec, into which the handler writes a byte for every stop (and
// this call one, for a stop that came before it). Reading it is the
// caller's affair; check_stop() still tells whether a stop is pending. -1
// when no pipe could be made. A program that never calls it has no pipe.
int stop_watch_fd();

// Begins the close after Stopped was caught: check_stop() no longer throws,
// and the process is ended from the signal handler (settings restored, status
// 128 + the first stop's number) if the close is still running after
// `seconds`, or when another stop signal comes. Returns false when a second
// stop signal came already before the close began: the caller should then
// end without a close.
bool begin_close(unsigned seconds);

// Settings to put back on fd if the program crashes or is ended from a signal
// handler; exclusive: also release the exclusive use (TIOCNXCL) taken on it.
// forget_for_crash(fd) removes them once they have been restored normally.
// Returns false, registering nothing, when every one of kMaxKeptForCrash
// places is taken: the caller must then not change fd's settings.
constexpr int kMaxKeptForCrash = 8;
[[nodiscard]] bool keep_for_crash(int fd, const termios& settings, bool exclusive = false);
void forget_for_crash(int fd);

}  // namespace platform
