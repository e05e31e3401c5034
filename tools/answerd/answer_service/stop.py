"""Stopping: the stop signals (SIGTERM, SIGINT, SIGHUP), remembered, passed
on to a running answer, and written to a wake pipe so that whatever answerd
is waiting for ends at once; and the children's set-up, so that they go too
if answerd is killed outright.

One stop, one hang-up: a running answer is told to stop once (SIGTERM), by
the first stop signal or by the call limit, whichever comes first, and when
it was told is kept. It then hangs up within its own bound (ANSWER_CLOSE, 5 s);
a further stop that reaches answerd meanwhile (a second Ctrl-C) is not passed
on, since answer takes a second stop as "give up now" and leaves the line off
hook. A person at answer's own console can still give up that way."""

import ctypes
import os
import select
import signal
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# How long answer's hang-up after a stop may take before answer gives up on
# it and ends (its own bound, kCloseSeconds in answering/main.cc).
ANSWER_CLOSE = 5.0
# How a stopped answer left the line (Stop.line_after).
HUNG_UP = "hung up"
GAVE_UP = "gave up"
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class Stop:
    def __init__(self):
        self.signal = None     # the first stop signal that came
        self.child = None      # the running answer, told SIGTERM when one comes
        self.told_at = None    # when it was told (time.monotonic()); None: not yet
        try:
            self.prctl = ctypes.CDLL(None, use_errno=True).prctl
        except (OSError, AttributeError):
            self.prctl = None
        self.wake_r, self.wake_w = _wake_pipe()
        self.others = []       # the write ends of the wake pipes of other threads' views

    def catch(self):
        for sig in STOP_SIGNALS:
            signal.signal(sig, self.on_signal)

    def on_signal(self, signum, _frame):
        if self.signal is None:
            self.signal = signum
        self.tell_child()
        for fd in [self.wake_w] + self.others:
            try:
                os.write(fd, b"x")
            except BlockingIOError:
                pass

    def start_child(self, child):
        """child is the running answer from now on (None: none is)."""
        self.child = child
        self.told_at = None

    def tell_child(self):
        """Asks the running answer to hang up and end: once for each child."""
        child = self.child
        if child is None or child.returncode is not None or self.told_at is not None:
            return
        self.told_at = time.monotonic()
        try:
            os.kill(child.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def line_after(self, status, killed):
        """For the answer that was running, told to stop and ended by it:
        HUNG_UP when it ended within its own bound for the hang-up, else
        GAVE_UP (it ended at that bound, or answerd killed it: either way
        the hang-up did not finish). None for a run the stop did not end.
        answer's record is written before the hang-up, so only the time can
        tell."""
        if self.told_at is None or not (killed or (isinstance(status, int) and status > 128)):
            return None
        if killed or time.monotonic() - self.told_at >= ANSWER_CLOSE:
            return GAVE_UP
        return HUNG_UP

    def adopt_orphans(self):
        """Makes answerd a subreaper: what its children leave behind when
        they end is handed to answerd, not to init, so that bounded.py can
        end it. False where the system does not allow it."""
        return self.prctl is not None and self.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0

    def drain_wake(self):
        _drain(self.wake_r)

    def view(self):
        """A Stop for another thread: the same signal and children's set-up,
        a wake pipe of its own (each waiter drains its own)."""
        return _View(self)

    def pause(self, seconds):
        """Sleeps, or less if a signal comes."""
        end = time.monotonic() + seconds
        while self.signal is None:
            left = end - time.monotonic()
            if left <= 0:
                return
            select.select([self.wake_r], [], [], left)

    def child_setup(self):
        """For a child's preexec_fn: it goes too if answerd is killed
        outright (answer's SIGTERM handler hangs up and closes test.msg,
        which the next start of answerd keeps)."""
        parent = os.getpid()
        prctl = self.prctl

        def setup():
            if prctl is not None:
                prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
                if os.getppid() != parent:  # answerd died before that took hold
                    os._exit(1)
        return setup



class _View:
    def __init__(self, stop):
        self.stop = stop
        self.wake_r, wake_w = _wake_pipe()
        stop.others.append(wake_w)

    @property
    def signal(self):
        return self.stop.signal

    def drain_wake(self):
        _drain(self.wake_r)

    def child_setup(self):
        return self.stop.child_setup()


def _wake_pipe():
    r, w = os.pipe()
    for fd in (r, w):
        os.set_blocking(fd, False)
        os.set_inheritable(fd, False)
    return r, w


def _drain(fd):
    try:
        os.read(fd, 64)
    except BlockingIOError:
        pass
