"""Process plumbing for the benchmark, on the test rig (tests/pylib, which
bench/run puts on PYTHONPATH): `answer` with its console on pipes, the
simulated modem, and the rig's scripted modem, pumped by one loop.

Every trace line of `answer` is stamped with time.monotonic() the moment it is
read from the pipe; the scripted modem is pumped by the same loop in the same
thread and stamps what it writes with the same clock, so a latency is a
difference of two readings of one clock. Every wait here is bounded: a run
that hangs raises BenchError, and the caller kills what it started.
"""

import os
import select
import signal
import time

from rig import scripted, sim
from rig.answer import Answer
from rig.framing import played
from rig.process import Cleanups, cpu_seconds, status_kb


class BenchError(Exception):
    pass


def peak_rss_kb(pid):
    """VmHWM: the most resident memory the process has had since it exec'd.
    (The rusage of a reaped child is no good here: Linux carries the forking
    parent's peak over into the child's ru_maxrss.)"""
    try:
        return status_kb(pid, "VmHWM")
    except (OSError, KeyError):
        return None


def undoubled_length(stream):
    return len(played(stream))


class ScriptedModem(scripted.ScriptedModem):
    """The rig's scripted modem as the benchmark pumps it: playback data
    counted, not kept; AT#VRX streams rx_payload in one piece."""

    def __init__(self):
        super().__init__(keep=False)

    @property
    def rx_payload(self):
        return b"".join(self.rx)

    @rx_payload.setter
    def rx_payload(self, data):
        self.rx = [data]


class Sim(sim.Sim):
    """modemsim (exe) with its logs in workdir; .pty is its pty."""

    def __init__(self, exe, workdir, args, timeout=900):
        self._scope = Cleanups()
        try:
            super().__init__(self._scope, *args, where=workdir, timeout=timeout, exe=exe)
        except AssertionError as e:
            self._scope.close()
            raise BenchError(str(e)) from None

    def stop(self):
        super().stop()
        self._scope.close()


class Call:
    """One run of `answer` (exe): console on pipes, every stdout line stamped."""

    def __init__(self, exe, workdir, com3, peer=None, extra_env=None, args=(), prefix=()):
        self.workdir = workdir
        self._scope = Cleanups()
        self.answer = Answer(self._scope, workdir, com3, stdin="pipe", env=extra_env, exe=exe, read=False,
                             args=args, prefix=prefix)
        self.proc = self.answer.proc
        self.stdin_w = self.proc.popen.stdin.fileno()
        self.out_fd = self.proc.popen.stdout.fileno()
        os.set_blocking(self.out_fd, False)
        self.peer = peer
        self.buf = b""
        self.lines = []            # (time, text)
        self.hooks = []            # fn(time, text), called as each line arrives
        self.eof = False
        self.status = None         # exit code (negative: signal), once reaped
        self.rusage = None
        self.started = self.proc.started

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.status is None

    def cpu(self):
        try:
            return cpu_seconds(self.proc.pid)
        except (OSError, ValueError):
            return None

    def press_key(self, byte=b"k"):
        t = time.monotonic()
        os.write(self.stdin_w, byte)
        return t

    # -- the loop
    def _read_stdout(self):
        t = time.monotonic()
        while True:
            try:
                data = os.read(self.out_fd, 65536)
            except BlockingIOError:
                break
            if not data:
                self.eof = True
                break
            self.buf += data
        while b"\n" in self.buf:
            raw, self.buf = self.buf.split(b"\n", 1)
            text = raw.decode("latin-1")
            self.lines.append((t, text))
            for h in list(self.hooks):
                h(t, text)

    def _reap(self, block_for=0.0):
        if self.status is not None:
            return
        deadline = time.monotonic() + block_for
        while True:
            if self.proc.poll() is not None:
                self.status = self.proc.returncode
                self.rusage = self.proc.rusage
                return
            if time.monotonic() >= deadline:
                return
            time.sleep(0.005)

    def pump(self, timeout):
        rfds = [] if self.eof else [self.out_fd]
        wfds = []
        if self.peer:
            rfds.append(self.peer.master)
            if self.peer.out:
                wfds.append(self.peer.master)
        if not rfds and not wfds:
            self._reap(timeout)
            return
        r, w, _ = select.select(rfds, wfds, [], max(0.0, timeout))
        if self.out_fd in r:
            self._read_stdout()
        if self.peer:
            if self.peer.master in r:
                self.peer.read()
            if self.peer.out:
                self.peer.flush()
        if self.eof:
            self._reap(0.0)

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while not pred():
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"timed out after {timeout:g} s waiting for {what}; "
                                 f"last console lines: {[t for _, t in self.lines[-5:]]}")
            if self.eof and self.status is None:
                self._reap(min(left, 0.05))
                if self.status is not None and not pred():
                    self._read_stdout()
                    if not pred():
                        raise BenchError(f"answer ended ({self.status}) before {what}; "
                                         f"last console lines: {[t for _, t in self.lines[-5:]]}")
                continue
            if self.status is not None and not pred():
                raise BenchError(f"answer ended ({self.status}) before {what}; "
                                 f"last console lines: {[t for _, t in self.lines[-5:]]}")
            self.pump(min(left, 0.5))

    def sleep(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.pump(left)

    def find(self, pred, start=0):
        """Index of the first line from start on for which pred(text) holds, or None."""
        for i in range(start, len(self.lines)):
            if pred(self.lines[i][1]):
                return i
        return None

    def wait_line(self, pred, timeout, what, start=0):
        box = {}

        def found():
            i = self.find(pred, box.get("from", start))
            if i is None:
                box["from"] = len(self.lines)
                return False
            box["i"] = i
            return True

        self.wait(found, timeout, what)
        return box["i"]

    def finish(self, timeout):
        self.wait(lambda: self.status is not None, timeout, "answer to exit")
        return self.status

    def stop(self):
        """SIGTERM (answer restores the port and exits 143), SIGKILL if it lingers."""
        if self.status is None:
            try:
                self.proc.signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.finish(5)
            except BenchError:
                pass
        self.close()

    def close(self):
        self._scope.close()  # kills it if still running, closes its pipes
        self._reap(0.0)
        # The console transcript, stamped, for looking into a run afterwards.
        with open(os.path.join(self.workdir, "answer.out"), "w") as f:
            for t, text in self.lines:
                f.write(f"{t - self.started:10.6f} {text}\n")
            f.write(f"# exit status {self.status}\n")
