"""The processes answerd starts (answer, the converter, the --on-message
command) and what they leave behind.

answerd is a subreaper (PR_SET_CHILD_SUBREAPER, set when it starts serving):
a process whose parent ends (a job sent to the background, one that started
a session of its own, one that ignores SIGTERM) is handed to answerd rather
than to init. answerd's children are then the ones it started, which it
knows, and such leftovers; end_leftovers() ends the leftovers, so that
nothing a run started outlives the run's bound.

Every start goes through start(), under a lock that the search for
leftovers takes too, so that a child just started (answer, by the call loop,
while the follow-up of the last call looks for leftovers) is never taken for
one."""

import os
import select
import signal
import subprocess
import threading
import time

GRACE = 2.0            # how long a leftover may take to end after SIGTERM
ROUND = 0.02           # between looks at the leftovers while ending them

_lock = threading.Lock()
_own = set()           # the pids of the children answerd started and has not reaped


def start(argv, **popen):
    """subprocess.Popen(argv, **popen), the child known as answerd's own
    until done(). Raises OSError when it cannot start."""
    with _lock:
        proc = subprocess.Popen(argv, **popen)
        _own.add(proc.pid)
    return proc


def done(proc):
    """The child has been waited for: its pid is no longer answerd's."""
    with _lock:
        _own.discard(proc.pid)


def leftovers():
    """The pids of answerd's children that it did not start itself."""
    me = str(os.getpid()).encode()
    found = []
    with _lock:
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in _own:
                continue
            try:
                with open("/proc/%s/stat" % name, "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
            fields = stat.rsplit(b")", 1)[-1].split()
            if len(fields) > 1 and fields[1] == me:
                found.append(int(name))
    return found


def _running(pids):
    """Reaps those of pids that have ended; returns the others."""
    alive = []
    for pid in pids:
        try:
            ended, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        if ended == 0:
            alive.append(pid)
    return alive


def end_leftovers(stop, end):
    """Lets the leftovers run until `end` (time.monotonic()) or a stop
    signal, then ends them: SIGTERM, and SIGKILL after GRACE, round after
    round as their own children are handed to answerd in turn."""
    while _running(leftovers()):
        left = end - time.monotonic()
        if left <= 0 or stop.signal is not None:
            break
        ready, _, _ = select.select([stop.wake_r], [], [], min(left, 0.05))
        if stop.wake_r in ready:
            stop.drain_wake()
    sig, kill_at = signal.SIGTERM, time.monotonic() + GRACE
    give_up = kill_at + GRACE
    while time.monotonic() < give_up:
        pids = _running(leftovers())
        if not pids:
            return
        if time.monotonic() >= kill_at:
            sig = signal.SIGKILL
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        time.sleep(ROUND)
