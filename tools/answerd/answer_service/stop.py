"""Stopping: the stop signals (SIGTERM, SIGINT, SIGHUP), remembered, passed
on to a running answer, and written to a wake pipe so that whatever answerd
is waiting for ends at once; and the children's set-up, so that they go too
if answerd is killed outright."""

import ctypes
import os
import select
import signal
import time

PR_SET_PDEATHSIG = 1
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class Stop:
    def __init__(self):
        self.signal = None     # the first stop signal that came
        self.child = None      # the running answer, told SIGTERM when one comes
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
        child = self.child
        if child is not None and child.returncode is None:
            try:
                os.kill(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for fd in [self.wake_w] + self.others:
            try:
                os.write(fd, b"x")
            except BlockingIOError:
                pass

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
