// Console: the trace on standard output and the keyboard on standard input.
//
// Output is std::cout; std::endl ends a line and flushes it, and when standard
// output is a terminal every insertion is flushed at once, so the trace is
// never behind the modem dialogue.
//
// Keys. kbhit() tells whether a key is waiting, without taking it and without
// waiting; getch() takes one, waiting for it if need be. On a terminal the
// keys come one at a time and are not echoed, and every key is a key: output
// flow control is off (Ctrl-S and Ctrl-Q would otherwise stop and start the
// trace, and with it the whole modem dialogue) and there is no suspend
// character (Ctrl-Z). Ctrl-C and Ctrl-\ still send SIGINT and SIGQUIT, which
// stop the call (see signals.h). The settings found at start are put back on
// every way out, a crash included.
// When standard input is a pipe or a file, a byte waiting is a key. At end of
// input (a file read to its end, a pipe whose writer has gone, /dev/null, a
// closed descriptor) no key is ever pending, so the program can run
// unattended: it then only waits for the modem.
//
// kbhit() is polled between serial polls, so it must be cheap. It looks at the
// descriptor at most once every kKeyCheckMicros; in between it reports what
// the last look found. A key is therefore noticed within a millisecond.
#pragma once

#include <termios.h>

namespace platform {

constexpr long kKeyCheckMicros = 1000;

// For a wait elsewhere in the platform that should also end when a key comes
// (the serial driver's idle sleep): the descriptor to watch for reading, or -1
// when there is nothing to watch for (no ConsoleSession, a key already
// pending, or end of input).
int key_watch_fd();
// Such a wait found key_watch_fd() ready: takes the key into the pending slot
// (or notes the end of input), as kbhit() would. Throws Stopped on a stop request.
void key_ready();

// Sets the console up for the program's life and puts it back at the end.
// Create it before anything else is opened: a closed descriptor 0, 1 or 2 is
// first reopened on /dev/null, or the serial port could end up as "standard
// input" and its bytes be taken for keys. Only the outermost session does
// anything: one made while another is live changes nothing, neither the
// settings nor a key already read ahead, and puts nothing back.
class ConsoleSession {
public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

private:
    bool outer_ = false;
    bool restore_ = false;
    termios saved_{};
};

}  // namespace platform

// Nonzero when a key press is waiting. Throws platform::Stopped on a stop request.
int kbhit();
// The next key press (0-255), waiting for one; -1 at end of input.
int getch();
