"""Shared pieces of the reliability tests: the simulated modem and the real
`answer` as processes, a scripted modem for the cases where exact byte timing
matters, and readings from /proc.

Every process is started in its own session and killed as a group by the
test's cleanups, and every wait has a deadline, so a hang fails the test
instead of blocking the run.
"""

import fcntl
import hashlib
import os
import pty
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
ANSWER = os.environ.get("ANSWER") or os.path.join(REPO, "build", "answer")
MODEMSIM = os.environ.get("MODEMSIM") or os.path.join(REPO, "build", "sim", "modemsim")

DLE, ETX = 0x10, 0x03
NOBODY = 65534
CLK_TCK = os.sysconf("SC_CLK_TCK")
TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)
TIOCVHANGUP = 0x5437

INIT = ["AT", "ATV1", "AT-SDR=7", "AT#CLS=8", "AT#VBS=4", "ATS30=60", "AT#BDR=16",
        "AT#VSP=20", "AT#VSD=1", "AT#VSS=2"]
ANSWER_CMDS = ["AT#CLS=8", "AT#BDR=16", "ATA"]
PLAY = ["AT#VLS=2", "AT#VTX"]
RECORD = ["AT#VLS=2", "AT#VBT=12", "AT#VTS=[1000,0,7]", "AT#VLS=3", "AT#VBS=4", "AT#VRX",
          "ATX", "ATV"]
# Every command of one call, in the order it goes out.
CALL = INIT + ANSWER_CMDS + PLAY + RECORD + PLAY + PLAY + ["ath"]

# The lines of one call that do not depend on the modem's answers, in order.
MILESTONES = [
    "waiting for ring... (or press any key)",
    "Playing file greet1.msg...", "Stopped playing.",
    "Recording into file test.msg...  (press any key to stop)",
    "Playing file greet2.msg...", "Stopped playing.",
    "Playing file test.msg...", "Stopped playing.",
]

# The line the driver prints when output has not moved for five seconds.
STALL_LINE = re.compile(r"^Waiting for the modem on COM3 to take data")
GONE_LINE = re.compile(r"^The modem has gone away: COM3 \(.*\): the line was hung up$")


def sanitized(path=None):
    """True for a build with AddressSanitizer: its shadow memory makes the
    resident size meaningless as a figure of the program's own use."""
    try:
        with open(path or ANSWER, "rb") as f:
            return b"AddressSanitizer" in f.read()
    except OSError:
        return False


def have_nonroot():
    """Why the tests that need a second user cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to switch to user nobody (65534)"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is not installed"
    return None


def as_nobody():
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------- voice data

def doubled(data):
    """The line form of voice data: every 0x10 as 0x10 0x10."""
    return bytes(data).replace(b"\x10", b"\x10\x10")


def undoubled(stream):
    """Voice data from its line form (DLE DLE is one 0x10)."""
    return bytes(stream).replace(b"\x10\x10", b"\x10")


def voice(n, variant, alphabet=None):
    """n random data bytes (any value unless alphabet is given), doubled."""
    rng = random.Random(variant)
    if alphabet is None:
        raw = bytes(rng.getrandbits(8) for _ in range(n))
    else:
        raw = bytes(rng.choice(alphabet) for _ in range(n))
    return doubled(raw)


def is_prefix(part, whole):
    return whole[:len(part)] == part


# ---------------------------------------------------------------- /proc

def cpu_seconds(pid):
    """utime + stime of a live process, in seconds (clock-tick resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / CLK_TCK


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def tty_settings(path_or_fd):
    """termios of a tty as a comparable list (opened without side effects)."""
    if isinstance(path_or_fd, int):
        return termios.tcgetattr(path_or_fd)
    fd = os.open(path_or_fd, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def lock_free(path):
    """True when the tty can be opened and flock'ed exclusively right now."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def raw_pty():
    """A pty pair with the slave raw, as a modem's port would be."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[0] = attrs[1] = attrs[3] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def drain(fd, settle=0.2):
    """Everything readable on fd within settle seconds of quiet."""
    out = bytearray()
    while True:
        r, _, _ = select.select([fd], [], [], settle)
        if not r:
            return bytes(out)
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return bytes(out)
        if not chunk:
            return bytes(out)
        out += chunk


# ---------------------------------------------------------------- processes

class Lines:
    """Reads a stream of text lines in a thread, each stamped on arrival with
    time.monotonic(), so latencies are measured with the test's own clock."""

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
    """A child in its own session; reaped with wait4 so its CPU time is known."""

    def __init__(self, tc, argv, **kw):
        self.argv = argv
        self.started = time.monotonic()
        self.popen = subprocess.Popen(argv, start_new_session=True, **kw)
        self.pid = self.popen.pid
        self.returncode = None
        self.ended = None
        self.rusage = None
        self.readers = []  # Lines on this process's pipes, joined before closing
        tc.addCleanup(self._close_pipes)  # runs after kill (cleanups are LIFO)
        tc.addCleanup(self.kill)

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
        self.poll()
        return self.returncode is None

    def poll(self):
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
        self.returncode = (-os.WTERMSIG(status) if os.WIFSIGNALED(status)
                           else os.WEXITSTATUS(status))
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


class Sim:
    """modemsim on a pty, logging into its own directory. After "ath" it
    stays until the program has let go of the port, then ends by itself."""

    def __init__(self, tc, *args, timeout=120):
        self.tc = tc
        self.logdir = tempfile.mkdtemp(prefix="simlog-", dir=tc.tmp)
        self.errpath = os.path.join(self.logdir, "stderr")
        err = open(self.errpath, "wb")
        argv = [MODEMSIM, "--log", self.logdir, "--timeout", str(timeout)] + [str(a) for a in args]
        self.proc = Proc(tc, argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        err.close()
        tc.sims.append(self)
        self.out = Lines(self.proc.popen.stdout.fileno())
        self.proc.readers.append(self.out)
        _, _, line = self.out.wait_for(re.compile(r"^pty: "), 10)
        self.pty = line.split(": ", 1)[1].strip()
        # The moment the simulator's process ended, stamped by a thread that
        # waits for it (the modem's hang-up is its last act).
        self.exited_at = None
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _watch(self):
        # waitid with WNOWAIT wakes the moment the process ends without
        # reaping it, so the stamp does not depend on anyone polling.
        try:
            os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            pass
        self.exited_at = time.monotonic()

    def finish(self, timeout=30):
        """Waits for the simulator to end by itself (it does after "ath") so
        that its logs are complete, and returns its exit status."""
        try:
            rc = self.proc.wait(timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.tc.diagnosis()}") from None
        self._watcher.join(5)
        return rc

    def path(self, name):
        return os.path.join(self.logdir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def commands(self):
        return self.read("commands.log").decode("latin-1").splitlines()

    def events(self):
        out = []
        for line in self.read("events.log").decode("latin-1").splitlines():
            t, _, what = line.partition(" ")
            out.append((float(t), what))
        return out

    def wait_event(self, prefix, timeout):
        """(time, text) of the first event that starts with prefix (a str or
        a tuple of them); times count from the simulator's start."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                for t, what in self.events():
                    if what.startswith(prefix):
                        return t, what
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise AssertionError(f"the simulator logged no {prefix!r} within {timeout} s")

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("latin-1")


class Answer:
    """The real answering machine as a process.

    stdin:  "devnull", "pipe" (self.keys is the writer), "closed" (descriptor 0
            closed in the child), or "pty" (console on a pty, which is also its
            controlling terminal, with stdout on the same pty).
    stdout: "pipe", "file" (read with self.out_file_lines() after the end) or
            "pty" (only with stdin "pty").
    prefix: argv put in front (setpriv, prlimit, a wrapper).
    """

    def __init__(self, tc, cwd, com3, stdin="devnull", stdout="pipe", prefix=(), env=None):
        self.cwd = cwd
        self.tc = tc
        self.keys = None
        self.console = None  # (master, slave) of the console pty
        self.out = None
        self.out_path = None
        environ = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        if com3 is not None:
            environ["COM3"] = com3
        if env:
            environ.update(env)
        kw = {"cwd": cwd, "env": environ, "stderr": subprocess.STDOUT}
        preexec = None
        if stdin == "pty":
            master, slave = pty.openpty()
            self.console = (master, slave)
            # Taken before the program starts: it changes them at once.
            self.console_before = termios.tcgetattr(slave)
            tc.addCleanup(self._close_console)
            kw["stdin"] = slave
            kw["stdout"] = slave
            kw["stderr"] = slave

            def preexec():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        else:
            if stdin == "devnull":
                kw["stdin"] = subprocess.DEVNULL
            elif stdin == "pipe":
                kw["stdin"] = subprocess.PIPE
            elif stdin == "closed":
                kw["stdin"] = subprocess.DEVNULL

                def preexec():
                    os.close(0)
            else:
                raise ValueError(stdin)
            if stdout == "pipe":
                kw["stdout"] = subprocess.PIPE
            elif stdout == "file":
                self.out_path = tempfile.mktemp(prefix="trace-", suffix=".txt", dir=tc.tmp)
                kw["stdout"] = open(self.out_path, "wb")
            else:
                raise ValueError(stdout)
        if preexec:
            kw["preexec_fn"] = preexec
        self.proc = Proc(tc, list(prefix) + [ANSWER], **kw)
        tc.answers.append(self)
        if stdout == "file":
            kw["stdout"].close()
        if stdin == "pipe":
            self.keys = self.proc.popen.stdin
        if self.console:
            os.close(self.console[1])
            self.console = (self.console[0], None)
            self.out = Lines(self.console[0])
        elif stdout == "pipe":
            self.out = Lines(self.proc.popen.stdout.fileno())
            self.proc.readers.append(self.out)

    def _close_console(self):
        # The program first, so that closing the pty cannot hang it up instead.
        self.proc.kill()
        if self.console and self.console[0] is not None:
            if self.out:
                self.out.wait_closed(2)
            try:
                os.close(self.console[0])
            except OSError:
                pass
            self.console = None

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        try:
            rc = self.proc.wait(timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.tc.diagnosis()}") from None
        if self.out:
            self.out.wait_closed(5)
        return rc

    def lines(self):
        if self.out_path:
            with open(self.out_path, "rb") as f:
                return [l.rstrip("\r") for l in f.read().decode("latin-1").splitlines()]
        return self.out.lines()

    def wait_for(self, match, timeout, start=0):
        try:
            return self.out.wait_for(match, timeout, start)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.tc.diagnosis(trace=False)}") from None

    def sent(self):
        return [l[len("sending: "):] for l in self.lines() if l.startswith("sending: ")]

    def type(self, data):
        """A key on the console pty, or a byte down the stdin pipe."""
        if self.console:
            os.write(self.console[0], data)
        else:
            self.keys.write(data)
            self.keys.flush()


# ---------------------------------------------------------------- a scripted modem

class ScriptModem:
    """A minimal modem on a raw pty, played by a thread, for cases where the
    exact arrival of each byte matters (the simulator paces its stream on its
    own clock). It answers every command line in verbose form without echo
    (numeric answers after ATV would only make the rest of the call wait out
    idle limits), rings once after the last init command, takes playback data
    to DLE ETX, and during AT#VRX sends `pieces` with `gap` seconds between
    them, then waits for the host's byte that ends receive mode.
    """

    def __init__(self, tc, pieces, gap=0.05, end="wait"):
        self.master, self.slave = raw_pty()
        self.path = os.ttyname(self.slave)
        self.pieces = pieces
        self.gap = gap
        self.end = end  # after the pieces: "wait" for the host, "hangup", "vhangup"
        self.ended_at = None  # when the line was hung up
        self.commands = []
        self.played = []
        self.error = None
        self.stop = threading.Event()
        tc.addCleanup(self.close)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for fd in (self.master, self.slave):
            try:
                if fd is not None:
                    os.close(fd)
            except OSError:
                pass
        self.master = self.slave = None

    def _read(self, timeout=0.05):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return b""
        try:
            return os.read(self.master, 4096)
        except OSError:
            self.stop.set()
            return b""

    def _send(self, data):
        os.write(self.master, data)

    def _run(self):
        try:
            self._loop()
        except Exception as e:  # reported by the test through self.error
            self.error = e

    def _loop(self):
        buf = bytearray()
        while not self.stop.is_set():
            buf += self._read()
            while b"\r" in buf:
                line, _, rest = bytes(buf).partition(b"\r")
                buf = bytearray(rest)
                cmd = line.decode("latin-1")
                if not cmd:
                    continue
                self.commands.append(cmd)
                buf = bytearray(self._answer(cmd, bytes(buf)))

    def _answer(self, cmd, rest):
        c = cmd.upper()
        if c == "AT#VTX":
            self._send(b"\r\nCONNECT\r\n")
            data, rest = self._take_playback(rest)
            self.played.append(data)
            self._send(b"\r\nVCON\r\n")
            return rest
        if c == "AT#VRX":
            self._send(b"\r\nCONNECT\r\n")
            for i, piece in enumerate(self.pieces):
                if i:
                    time.sleep(self.gap)
                self._send(piece)
            if self.end != "wait":
                # Long enough for the host to have read every byte sent.
                time.sleep(max(self.gap, 0.2))
                self.ended_at = time.monotonic()
                if self.end == "hangup":
                    # The master closed: the modem switched off.
                    os.close(self.master)
                    self.master = None
                else:
                    # The line hung up but the device stays (a USB adapter
                    # whose modem went away; the kernel calls tty_vhangup).
                    fcntl.ioctl(self.slave, TIOCVHANGUP)
                self.stop.set()
                return b""
            # Any byte from the host ends receive mode; it begins the next command.
            while not rest and not self.stop.is_set():
                rest = self._read()
            self._send(bytes([DLE, ETX]) + b"\r\nVCON\r\n")
            return rest
        if c in ("ATA", "AT#VLS=2", "AT#VLS=3"):
            self._send(b"\r\nVCON\r\n")
        else:
            self._send(b"\r\nOK\r\n")
        if c == "AT#VSS=2" and self.commands.count("AT#VSS=2") == 1:
            time.sleep(0.2)
            self._send(b"\r\nRING\r\n")
        return rest

    def _take_playback(self, rest):
        data = bytearray()
        buf = bytearray(rest)
        while not self.stop.is_set():
            i = 0
            while i < len(buf):
                if buf[i] == DLE:
                    if i + 1 >= len(buf):
                        break
                    if buf[i + 1] == ETX:
                        return bytes(data), bytes(buf[i + 2:])
                    if buf[i + 1] == DLE:
                        data.append(DLE)
                    i += 2
                    continue
                data.append(buf[i])
                i += 1
            buf = buf[i:]
            buf += self._read()
        return bytes(data), b""


# ---------------------------------------------------------------- the test base

class Case(unittest.TestCase):
    """Each test gets a temporary directory (self.tmp) with a working
    directory for the program (self.work) and an overall time bound."""

    # A backstop for the whole test method (its table included); every wait
    # inside has its own, shorter bound.
    TIME_BOUND = 480

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="reliability-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.sims = []
        self.answers = []

        def overdue(signum, frame):
            raise TimeoutError(f"test took longer than {self.TIME_BOUND} s")

        self._old_alarm = signal.signal(signal.SIGALRM, overdue)
        signal.alarm(self.TIME_BOUND)
        self.addCleanup(self._end_alarm)

    def _end_alarm(self):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, self._old_alarm)

    def diagnosis(self, trace=True):
        """The end of each trace and simulator log, for a failure message."""
        parts = []
        for a in self.answers[-1:] if trace else []:
            try:
                parts.append("answer's trace ends:\n  " + "\n  ".join(a.lines()[-15:]))
            except OSError:
                pass
        for s in self.sims[-1:]:
            try:
                events = s.read("events.log").decode("latin-1").splitlines()[-15:]
                parts.append("simulator's events end:\n  " + "\n  ".join(events))
            except OSError:
                pass
        return "\n".join(parts)

    def put(self, name, data, where=None):
        path = os.path.join(where or self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def greetings(self, g1=None, g2=None):
        """Small greetings with doubled DLEs in them; returns them."""
        g1 = voice(720, 1) if g1 is None else g1
        g2 = voice(360, 2) if g2 is None else g2
        self.put("greet1.msg", g1)
        self.put("greet2.msg", g2)
        return g1, g2

    def report(self, what, **figures):
        """Measured figures, printed so that they show in the test log."""
        text = ", ".join(f"{k}={v:.4f}" if isinstance(v, float) else f"{k}={v}"
                         for k, v in figures.items())
        print(f"\n  [figure] {self.id().rsplit('.', 1)[-1]} {what}: {text}", file=sys.stderr, flush=True)

    def assertSubsequence(self, wanted, lines):
        it = iter(lines)
        for w in wanted:
            for line in it:
                if line == w:
                    break
            else:
                self.fail(f"{w!r} missing or out of order in the trace:\n" + "\n".join(lines))
