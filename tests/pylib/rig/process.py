"""Children of the rig: started in a session of their own with default signal
dispositions, reaped with wait4 so that their CPU time is known, killed as a
group; their output read line by line, each line stamped on arrival."""

import os
import shutil
import signal
import subprocess
import threading
import time

NOBODY = 65534
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Every signal a runner may have ignored or blocked goes back to its default
# before exec: an ignored SIGXFSZ, SIGPIPE or SIGINT is inherited through exec,
# and would hide how the program behaves when started from a shell.
_RESETTABLE = sorted(set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP})


def default_signals():
    """In the child, before exec: every disposition SIG_DFL, nothing blocked."""
    for sig in _RESETTABLE:
        try:
            signal.signal(sig, signal.SIG_DFL)
        except OSError:
            pass  # a signal the C library keeps for itself
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def spawn(argv, preexec=None, new_session=True, **kw):
    """subprocess.Popen with default signal dispositions; preexec runs after
    the reset, in the child."""

    def child():
        default_signals()
        if preexec:
            preexec()

    return subprocess.Popen(argv, start_new_session=new_session, preexec_fn=child, **kw)


def run(argv, timeout, **kw):
    """subprocess.run with default signal dispositions, in a session of its
    own (a process group killed whole if it overruns timeout)."""
    with spawn(argv, **kw) as p:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


class Cleanups:
    """What a test case's addCleanup gives, for code that is not a test (the
    benchmark) or a class-wide rig: callbacks run last-in first-out."""

    def __init__(self):
        self._fns = []

    def addCleanup(self, fn, *args):
        self._fns.append((fn, args))

    def close(self):
        while self._fns:
            fn, args = self._fns.pop()
            fn(*args)


class Lines:
    """Reads a stream of text lines in a thread, each stamped on arrival with
    time.monotonic(), so latencies are measured with the test's own clock.
    A pty console's CR LF counts as a line end like a pipe's LF."""

    def __init__(self, fd):
        self.fd = fd
        self.items = []  # (time, line)
        self.cond = threading.Condition()
        self.closed = False
        self.raw = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # EIO: a pty whose other side has all gone
                chunk = b""
            now = time.monotonic()
            with self.cond:
                if not chunk:
                    if pending:
                        self.items.append((now, pending.decode("latin-1").rstrip("\r")))
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.raw += chunk
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    self.items.append((now, line.decode("latin-1").rstrip("\r")))
                self.cond.notify_all()

    def lines(self):
        with self.cond:
            return [l for _, l in self.items]

    def wait_for(self, match, timeout, start=0):
        """(index, time, line) of the first line from index start on that
        equals match (a str) or matches it (a compiled regex)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.items):
                    t, line = self.items[i]
                    if (line == match) if isinstance(match, str) else match.search(line):
                        return i, t, line
                    i += 1
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise AssertionError(
                        f"no line {match!r} within {timeout} s; output so far:\n" +
                        "\n".join(l for _, l in self.items[-40:]))
                self.cond.wait(left)

    def wait_closed(self, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.closed, timeout)
        self.thread.join(timeout)


class Proc:
    """A child started by spawn(); reaped with wait4 so its CPU time is
    known. scope (a TestCase, or Cleanups) kills it and closes its pipes."""

    def __init__(self, scope, argv, preexec=None, **kw):
        self.argv = argv
        self.started = time.monotonic()
        self.popen = spawn(argv, preexec=preexec, **kw)
        self.pid = self.popen.pid
        self.returncode = None
        self.ended = None
        self.rusage = None
        self.readers = []  # Lines on this process's pipes, joined before closing
        scope.addCleanup(self._close_pipes)  # runs after kill (cleanups are LIFO)
        scope.addCleanup(self.kill)

    def _close_pipes(self):
        for r in self.readers:
            r.wait_closed(2)
        for f in (self.popen.stdin, self.popen.stdout, self.popen.stderr):
            if f:
                try:
                    f.close()
                except OSError:
                    pass

    def alive(self):
        return self.poll() is None

    def poll(self):
        """The exit status once ended: a code, or -n for signal n."""
        if self.returncode is not None:
            return self.returncode
        try:
            pid, status, ru = os.wait4(self.pid, os.WNOHANG)
        except ChildProcessError:
            return self.returncode
        if pid == 0:
            return None
        self.ended = time.monotonic()
        self.rusage = ru
        self.returncode = os.waitstatus_to_exitcode(status)
        self.popen.returncode = self.returncode
        return self.returncode

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while self.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"{os.path.basename(self.argv[0])} still running after {timeout} s")
            time.sleep(0.005)
        return self.returncode

    def cpu_total(self):
        """utime + stime of the whole life, once reaped."""
        return self.rusage.ru_utime + self.rusage.ru_stime

    def signal(self, sig):
        os.kill(self.pid, sig)

    def terminate(self, grace=5.0):
        """SIGTERM, then SIGKILL to the group if it lingers."""
        if self.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.wait(grace)
            except AssertionError:
                pass
        self.kill()

    def kill(self):
        if self.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.wait(10)
            except AssertionError:
                pass


# ---------------------------------------------------------------- /proc

def cpu_seconds(pid):
    """utime + stime of a live process, in seconds (clock-tick resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / CLK_TCK


def status_kb(pid, field):
    """A field of /proc/pid/status given in kB (VmHWM, VmRSS...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def wakeups(pid):
    """Voluntary context switches so far: how often the process went to sleep."""
    try:
        return status_kb(pid, "voluntary_ctxt_switches")
    except KeyError:
        return 0


def own_cpu_seconds():
    t = os.times()
    return t.user + t.system


# ---------------------------------------------------------------- argv prefixes

def have_nonroot():
    """Why the tests that need a second user cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to switch to user nobody (65534)"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is not installed"
    return None


def as_nobody():
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
