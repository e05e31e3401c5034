"""A child run bounded in time and stopped by a stop signal: the converter
and the --on-message command. It runs in a session of its own, so that
stopping it stops what it started too; what it leaves behind when it ends
(children.py) may go on until the run's time is up, and is then ended."""

import os
import select
import signal
import subprocess
import time

from . import children
from .children import GRACE
from .files import CHUNK

STOPPED = "stopped"    # Result.why: a stop signal came
LATE = "late"          # Result.why: the time was up


class Result:
    """How a bounded run ended: `why` is None when the child exited by
    itself within its time (`status` is then its exit status), else
    STOPPED or LATE (the child was stopped). `output` is the start of what
    it wrote, up to the cap."""

    def __init__(self, status, why, output):
        self.status = status
        self.why = why
        self.output = output


def run_bounded(stop, argv, limit, cap, **popen):
    """Runs argv (stdin from /dev/null, stdout and stderr to one pipe), for
    at most `limit` seconds, keeping the first `cap` bytes of its output.
    Raises OSError when it cannot start."""
    proc = children.start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, start_new_session=True,
                          preexec_fn=stop.child_setup(), **popen)
    output = bytearray()
    fd = proc.stdout.fileno()
    end = time.monotonic() + limit
    why = None
    status = None
    while True:
        if stop.signal is not None:
            why = STOPPED
            break
        left = end - time.monotonic()
        if left <= 0:
            why = LATE
            break
        ready, _, _ = select.select([fd, stop.wake_r], [], [], left)
        if stop.wake_r in ready:
            stop.drain_wake()
        if fd in ready:
            piece = os.read(fd, CHUNK)
            if not piece:
                break   # it closed its output; its exit follows
            output += piece[:max(0, cap - len(output))]
    if why is None:
        try:
            status = proc.wait(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            why = LATE
    proc.stdout.close()
    if why is not None:
        stop_group(proc)
    children.done(proc)
    children.end_leftovers(stop, end)
    return Result(status, why, bytes(output))


def stop_group(proc):
    """Stops a child and what it started (its process group)."""
    for sig, grace in ((signal.SIGTERM, GRACE), (signal.SIGKILL, None)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
            break
        except subprocess.TimeoutExpired:
            pass
