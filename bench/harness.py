"""Process plumbing for the benchmark: `answer` as a child with its console on
pipes, the simulated modem, and a fast scripted modem of our own on a pty.

Every trace line of `answer` is stamped with time.monotonic() the moment it is
read from the pipe; the scripted modem runs in the same process and stamps
what it writes with the same clock, so a latency is a difference of two
readings of one clock. Every wait here is bounded: a run that hangs raises
BenchError, and the caller kills what it started.
"""

import collections
import os
import select
import signal
import subprocess
import time
import tty

DLE = 0x10
ETX = 0x03
CLK_TCK = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    pass


def cpu_seconds(pid):
    """utime + stime of a live process, from the kernel's accounting."""
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wakeups(pid):
    """Voluntary context switches so far: how often the process went to sleep."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def peak_rss_kb(pid):
    """VmHWM: the most resident memory the process has had since it exec'd.
    (The rusage of a reaped child is no good here: Linux carries the forking
    parent's peak over into the child's ru_maxrss.)"""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def own_cpu_seconds():
    t = os.times()
    return t.user + t.system


def voice_stream(data_bytes, rng):
    """data_bytes bytes of voice data as a message file holds them: random
    samples, every 0x10 doubled. Returns the file's bytes."""
    raw = rng.randbytes(data_bytes)
    return raw.replace(b"\x10", b"\x10\x10")


def undoubled_length(stream):
    return len(stream) - stream.count(b"\x10\x10")


class ScriptedModem:
    """A voice modem reduced to what `answer` needs, as fast as a pty goes:
    every command answered at once (OK; VCON for ATA and AT#VLS; CONNECT for
    AT#VTX and AT#VRX), voice data taken as fast as it comes, the receive
    stream written as fast as the host reads it. The slave side is held open
    (and raw) so that the master never reads as hung up between opens."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.mode = "cmd"
        self.line = bytearray()
        self.out = collections.deque()
        self.commands = []
        self.tx_dle = False
        self.tx_line_bytes = 0
        self.tx_first = None
        self.playbacks = []        # (line bytes, time of first data, time of DLE ETX)
        self.rx_payload = b""      # what AT#VRX streams after CONNECT
        self.rx_started = None     # when its first byte went out
        self.rx_done = None        # when its last byte went out
        self.vrx_count = 0
        self.hung_up = False

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    # -- output
    def queue(self, data):
        if data:
            self.out.append(memoryview(data))

    def idle_out(self):
        return not self.out

    def send_now(self, data):
        """Writes data at once (the queue must be empty) and returns the time
        just before the write."""
        if self.out:
            raise BenchError("scripted modem: send_now with output queued")
        t = time.monotonic()
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 1.0)
        return t

    def flush(self):
        while self.out:
            head = self.out[0]
            try:
                n = os.write(self.master, head)
            except BlockingIOError:
                return
            if self.rx_started is None and self.mode == "rx" and n > 0:
                self.rx_started = time.monotonic()
            if n == len(head):
                self.out.popleft()
                if self.mode == "rx" and not self.out and self.rx_done is None:
                    self.rx_done = time.monotonic()
            else:
                self.out[0] = head[n:]

    # -- input
    def read(self):
        t = time.monotonic()
        while True:
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                return
            except OSError:
                return  # EIO: nobody on the slave side (we hold it, so only at teardown)
            if not data:
                return
            self.take(data, t)

    def take(self, data, t):
        i, n = 0, len(data)
        while i < n:
            if self.mode == "tx":
                i = self._transmit(data, i, t)
            elif self.mode == "rx":
                # Any byte from the host ends receive mode: the rest of the
                # stream is dropped, DLE ETX and VCON go out, and the byte
                # starts the next command line.
                self.out.clear()
                self.queue(bytes([DLE, ETX]) + b"\r\nVCON\r\n")
                self.mode = "cmd"
            else:
                b = data[i]
                i += 1
                if b == 0x0D:
                    self._command(bytes(self.line).strip().decode("latin-1"), t)
                    self.line.clear()
                elif b != 0x0A:
                    self.line.append(b)

    def _transmit(self, data, i, t):
        n = len(data)
        while i < n:
            if self.tx_dle:
                self.tx_dle = False
                b = data[i]
                i += 1
                if b == DLE:
                    self._count(2, t)
                elif b == ETX:
                    self.playbacks.append((self.tx_line_bytes, self.tx_first, t))
                    self.mode = "cmd"
                    self.queue(b"\r\nVCON\r\n")
                    return i
                continue
            j = data.find(b"\x10", i)
            if j < 0:
                self._count(n - i, t)
                return n
            self._count(j - i, t)
            self.tx_dle = True
            i = j + 1
        return i

    def _count(self, k, t):
        if k > 0:
            if self.tx_first is None:
                self.tx_first = t
            self.tx_line_bytes += k

    def _command(self, text, t):
        if not text:
            return
        self.commands.append((t, text))
        up = text.upper()
        if up == "ATA" or up.startswith("AT#VLS"):
            self.queue(b"\r\nVCON\r\n")
        elif up == "AT#VTX":
            self.queue(b"\r\nCONNECT\r\n")
            self.mode = "tx"
            self.tx_dle = False
            self.tx_line_bytes = 0
            self.tx_first = None
        elif up == "AT#VRX":
            self.queue(b"\r\nCONNECT\r\n")
            self.mode = "rx"
            self.vrx_count += 1
            self.rx_started = self.rx_done = None
            self.queue(self.rx_payload)
        elif up == "ATH":
            self.queue(b"\r\nOK\r\n")
            self.hung_up = True
        else:
            self.queue(b"\r\nOK\r\n")


class Sim:
    """build/sim/modemsim as a child process, with its logs in workdir."""

    def __init__(self, exe, workdir, args, timeout=900):
        self.logdir = os.path.join(workdir, "modem-log")
        os.makedirs(self.logdir, exist_ok=True)
        self.out_path = os.path.join(workdir, "modemsim.out")
        self.outf = open(self.out_path, "wb")
        self.args = [exe, "--log", self.logdir, "--timeout", str(timeout)] + list(args)
        self.proc = subprocess.Popen(self.args, stdout=self.outf, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, close_fds=True)
        self.path = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(self.out_path, "rb") as f:
                first = f.readline()
            if first.startswith(b"pty: ") and first.endswith(b"\n"):
                self.path = first[5:].strip().decode()
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        if not self.path:
            self.stop()
            with open(self.out_path, "rb") as f:
                raise BenchError("modemsim did not start: " + f.read().decode(errors="replace"))

    @property
    def pid(self):
        return self.proc.pid

    def cpu(self):
        try:
            return cpu_seconds(self.proc.pid)
        except (OSError, ValueError):
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.outf.close()

    def events(self):
        path = os.path.join(self.logdir, "events.log")
        out = []
        try:
            with open(path) as f:
                for line in f:
                    t, _, what = line.rstrip("\n").partition(" ")
                    try:
                        out.append((float(t), what))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out


class Call:
    """One run of build/answer: console on pipes, every stdout line stamped."""

    def __init__(self, exe, workdir, com3, peer=None, extra_env=None):
        env = dict(os.environ)
        env["COM3"] = com3
        env.pop("LD_PRELOAD", None)
        if extra_env:
            env.update(extra_env)
        stdin_r, self.stdin_w = os.pipe()
        self.workdir = workdir
        self.stderr = open(os.path.join(workdir, "answer.stderr"), "wb")
        self.proc = subprocess.Popen([exe], cwd=workdir, env=env, stdin=stdin_r,
                                     stdout=subprocess.PIPE, stderr=self.stderr, close_fds=True)
        os.close(stdin_r)
        self.out_fd = self.proc.stdout.fileno()
        os.set_blocking(self.out_fd, False)
        self.peer = peer
        self.buf = b""
        self.lines = []            # (time, text)
        self.hooks = []            # fn(time, text), called as each line arrives
        self.eof = False
        self.status = None         # exit code (negative: signal), once reaped
        self.rusage = None
        self.started = time.monotonic()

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
            pid, st, ru = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
                self.proc.returncode = self.status
                self.rusage = ru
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
                self.proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.finish(5)
            except BenchError:
                self.proc.kill()
                self._reap(5)
        self.close()

    def close(self):
        if self.status is None:
            self.proc.kill()
            self._reap(5)
        for fd in (self.stdin_w,):
            try:
                os.close(fd)
            except OSError:
                pass
        self.stdin_w = -1
        try:
            self.proc.stdout.close()
        except OSError:
            pass
        self.stderr.close()
        # The console transcript, stamped, for looking into a run afterwards.
        with open(os.path.join(self.workdir, "answer.out"), "w") as f:
            for t, text in self.lines:
                f.write(f"{t - self.started:10.6f} {text}\n")
            f.write(f"# exit status {self.status}\n")
