"""Runs one whole call: the real answering machine against the simulated modem.

A Call owns a scratch directory, a modemsim (its pty behind a symlink that
COM3 names, its logs in log/) and an answer process whose console is a pipe or
a pseudo-terminal. Every wait is bounded by the call's deadline, and close()
kills both process groups, so a hang fails the test instead of blocking it and
nothing outlives the test.
"""

import os
import random
import signal
import subprocess
import termios
import threading
import time

ANSWER = os.environ.get("ANSWER", "")
MODEMSIM = os.environ.get("MODEMSIM", "")
MSGCONV = os.environ.get("MSGCONV", "")

DLE = 0x10

INIT_COMMANDS = ["AT", "ATV1", "AT-SDR=7", "AT#CLS=8", "AT#VBS=4",
                 "ATS30=60", "AT#BDR=16", "AT#VSP=20", "AT#VSD=1", "AT#VSS=2"]
RECORD_BANNER = "Recording into file test.msg...  (press any key to stop)"
RING_WAIT = "waiting for ring... (or press any key)"


def undouble(stream):
    """The data bytes of a message stream: each DLE DLE pair is one 0x10.

    A DLE followed by anything else is not data; it raises, because none of
    the streams a test compares may contain one.
    """
    out = bytearray()
    i = 0
    n = len(stream)
    while i < n:
        b = stream[i]
        if b == DLE:
            if i + 1 >= n or stream[i + 1] != DLE:
                raise ValueError("DLE not doubled at offset %d" % i)
            i += 1
        out.append(b)
        i += 1
    return bytes(out)


def doubled_message(data_bytes, variant):
    """A message file: random voice bytes, NULs and CR LFs included, with
    every 0x10 doubled. It starts and ends with a doubled DLE, the two places
    where a sender or receiver that treats the escape loosely goes wrong
    (the end is followed by the DLE ETX or DLE event that closes it)."""
    rng = random.Random(variant)
    data = bytearray(rng.randrange(256) for _ in range(data_bytes))
    data[0] = DLE
    data[-1] = DLE
    for k in range(1, data_bytes - 1, 97):
        data[k] = DLE  # plenty of pairs whatever the variant
    return bytes(data).replace(b"\x10", b"\x10\x10")


class CallError(AssertionError):
    pass


class _Reader(threading.Thread):
    """Collects everything a descriptor yields until end of file (or EIO: a
    pty master whose slave has been closed by everyone)."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.data = bytearray()
        self.cond = threading.Condition()
        self.ended = False

    def run(self):
        try:
            while True:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                with self.cond:
                    if not chunk:
                        self.ended = True
                        self.cond.notify_all()
                        return
                    self.data += chunk
                    self.cond.notify_all()
        finally:
            with self.cond:
                self.ended = True
                self.cond.notify_all()

    def text(self):
        with self.cond:
            raw = bytes(self.data)
        # A pty console turns each LF into CR LF; a pipe passes LF alone.
        return raw.decode("latin-1").replace("\r\n", "\n")


class Call:
    """One run of answer. console: "pipe" (stdin and stdout pipes), "pty"
    (both on one pseudo-terminal) or "devnull" (stdin /dev/null, stdout a
    pipe). sim_args=None runs no simulator: COM3 is then taken from com3."""

    def __init__(self, workdir, sim_args=(), console="pipe", speed=10,
                 bound=120.0, com3=None, greetings=None):
        self.dir = workdir
        self.log = os.path.join(workdir, "log")
        self.link = os.path.join(workdir, "modem")
        self.sim_args = None if sim_args is None else list(sim_args)
        self.speed = speed
        self.console = console
        self.deadline = time.monotonic() + bound
        self.bound = bound
        self.com3 = com3
        self.sim = None
        self.answer = None
        self.master = None
        self.reader = None
        self.status = None
        self.sim_status = None
        self.error = None  # set by the thread that drives the call when a step failed
        self.console_before = None  # a pty console's settings before answer started
        for name, content in (greetings or {}).items():
            with open(os.path.join(workdir, name), "wb") as f:
                f.write(content)

    # -- starting ------------------------------------------------------
    def start(self):
        """Starts the simulator, waits for its pty, then starts answer.
        Call it from the thread that lives longest: modemsim asks to be
        signalled when the thread that started it ends."""
        if self.sim_args is not None:
            self._start_sim()
            com3 = self.link
        else:
            com3 = self.com3
        env = dict(os.environ)
        env["COM3"] = com3
        err = open(os.path.join(self.dir, "answer.err"), "wb")
        try:
            if self.console == "pty":
                self.master, slave = os.openpty()
                self.console_before = termios.tcgetattr(self.master)
                try:
                    self.answer = subprocess.Popen(
                        [ANSWER], cwd=self.dir, env=env, stdin=slave,
                        stdout=slave, stderr=err, start_new_session=True)
                finally:
                    os.close(slave)  # the master then reads EIO once answer is gone
                out_fd = self.master
            else:
                stdin = subprocess.PIPE if self.console == "pipe" else subprocess.DEVNULL
                self.answer = subprocess.Popen(
                    [ANSWER], cwd=self.dir, env=env, stdin=stdin,
                    stdout=subprocess.PIPE, stderr=err, start_new_session=True)
                out_fd = self.answer.stdout.fileno()
        finally:
            err.close()
        self.reader = _Reader(out_fd)
        self.reader.start()

    def _start_sim(self):
        os.makedirs(self.log, exist_ok=True)
        out_path = os.path.join(self.dir, "sim.out")
        args = [MODEMSIM, "--link", self.link, "--log", self.log,
                "--speed", str(self.speed), "--timeout", str(int(self.bound) + 30)]
        args += self.sim_args
        with open(out_path, "wb") as out:
            self.sim = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        end = min(self.deadline, time.monotonic() + 15)
        while time.monotonic() < end:
            with open(out_path, "rb") as f:
                first = f.readline()
            if first.startswith(b"pty: /dev/") and first.endswith(b"\n") and os.path.islink(self.link):
                return
            if self.sim.poll() is not None:
                break
            time.sleep(0.01)
        raise CallError("modemsim did not come up: " + self.sim_output())

    # -- during the call -----------------------------------------------
    def _left(self, timeout):
        return max(0.0, min(timeout, self.deadline - time.monotonic()))

    def wait_line(self, line, timeout=60.0, count=1):
        """Waits until the trace holds `line` as a whole line `count` times."""
        end = time.monotonic() + self._left(timeout)
        with self.reader.cond:
            while True:
                text = bytes(self.reader.data).decode("latin-1").replace("\r\n", "\n")
                done = text.split("\n")[:-1]  # the last piece is not finished yet
                if done.count(line) >= count:
                    return
                left = end - time.monotonic()
                if left <= 0 or self.reader.ended:
                    raise CallError("no line %r in the trace (within the time bound or before the end):\n%s"
                                    % (line, text))
                self.reader.cond.wait(min(left, 0.5))

    def wait_event(self, word, timeout=60.0):
        """Waits until the simulator's events.log has a line whose event is `word`."""
        path = os.path.join(self.log, "events.log")
        end = time.monotonic() + self._left(timeout)
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    for entry in f:
                        parts = entry.split()
                        if len(parts) >= 2 and parts[1] == word:
                            return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise CallError("no %r in events.log:\n%s" % (word, self.events()))

    def type(self, keys):
        if self.console == "pty":
            os.write(self.master, keys)
        elif self.console == "pipe":
            self.answer.stdin.write(keys)
            self.answer.stdin.flush()
        else:
            raise CallError("no console to type on")

    def wait_exit(self, timeout=None):
        """Waits for answer (then the simulator) to end; kills them at the
        deadline. Returns answer's exit status."""
        left = self._left(self.bound if timeout is None else timeout)
        try:
            self.status = self.answer.wait(left)
        except subprocess.TimeoutExpired:
            self.close()
            raise CallError("answer did not finish within the time bound; trace so far:\n"
                            + self.reader.text())
        self.reader.join(self._left(10))
        if self.sim is not None:
            try:
                self.sim_status = self.sim.wait(self._left(10))
            except subprocess.TimeoutExpired:
                self.sim_status = None
        return self.status

    # -- afterwards ----------------------------------------------------
    def trace(self):
        text = self.reader.text()
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return lines

    def file(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def log_file(self, name):
        with open(os.path.join(self.log, name), "rb") as f:
            return f.read()

    def commands(self):
        return self.log_file("commands.log").decode("latin-1").split("\n")[:-1]

    def playbacks(self):
        names = sorted((n for n in os.listdir(self.log) if n.startswith("play-") and n.endswith(".raw")),
                       key=lambda n: int(n[5:-4]))
        return [self.log_file(n) for n in names]

    def events(self):
        try:
            with open(os.path.join(self.log, "events.log")) as f:
                return f.read()
        except OSError:
            return ""

    def sim_output(self):
        try:
            with open(os.path.join(self.dir, "sim.out"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def answer_stderr(self):
        try:
            with open(os.path.join(self.dir, "answer.err"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def diagnostics(self):
        return ("\n--- trace\n%s\n--- answer stderr\n%s\n--- modemsim\n%s\n--- events.log\n%s"
                % (self.reader.text() if self.reader else "", self.answer_stderr(),
                   self.sim_output(), self.events()))

    def close(self):
        """Kills whatever is still running (each in its own process group),
        reaps it and closes the descriptors. Safe to call twice."""
        for proc in (self.answer, self.sim):
            if proc is None:
                continue
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self.answer is not None:
            for pipe in (self.answer.stdin, self.answer.stdout):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass
        if self.reader is not None:
            self.reader.join(5)
        if self.master is not None:
            os.close(self.master)
            self.master = None


def expected_trace(ring, stop=None, pressed=None, silent=False):
    """The console trace of one call, line by line.

    ring: the "Got ring type" number; stop: the code of the modem's event
    that ended the recording (None: a key ended it); pressed: the character
    of "User pressed:" (None: no such line); silent: the modem never answers.
    """
    lines = []

    def cmd(text, code):
        lines.append("sending: " + text)
        lines.append("got:%d" % (0 if silent else code))

    def play(name, vls, vtx, end):
        cmd("AT#VLS=2", vls)
        cmd("AT#VTX", vtx)
        lines.append("Playing file %s..." % name)
        lines.append("Stopped playing.")
        lines.append("got:%d" % (0 if silent else end))

    for c in INIT_COMMANDS:
        cmd(c, 1)
    lines.append(RING_WAIT)
    lines.append("Got ring type %d" % ring)
    cmd("AT#CLS=8", 1)
    cmd("AT#BDR=16", 1)
    cmd("ATA", 2)
    play("greet1.msg", 2, 3, 2)
    cmd("AT#VLS=2", 2)
    cmd("AT#VBT=12", 1)
    cmd("AT#VTS=[1000,0,7]", 1)
    cmd("AT#VLS=3", 2)
    cmd("AT#VBS=4", 1)
    lines.append(RECORD_BANNER)
    cmd("AT#VRX", 3)
    if stop is not None:
        lines.append("Stopped recording because we got a: %d" % stop)
    # ATX ends receive mode, so its answer is the modem's DLE ETX VCON; ATV
    # gets ATX's OK. From then on the modem answers in digits ("0\r"), which
    # the machine recognises as nothing: every later wait ends idle.
    cmd("ATX", 2)
    cmd("ATV", 1)
    if pressed is not None:
        lines.append("User pressed: " + pressed)
    play("greet2.msg", 0, 0, 0)
    play("test.msg", 0, 0, 0)
    cmd("ath", 0)
    return lines


def sent_commands(trace_lines):
    return [line[len("sending: "):] for line in trace_lines if line.startswith("sending: ")]
