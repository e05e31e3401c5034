"""A voice modem reduced to what `answer` needs, on a raw pty, for the cases
where the exact arrival of each byte matters (the simulator paces its stream
on its own clock) and for the benchmark's unpaced figures.

It answers every command at once, in verbose form without echo (numeric
answers after ATV would only make the rest of a call wait out idle limits):
VCON for ATA and AT#VLS, CONNECT for AT#VTX and AT#VRX, OK for the rest. It
takes playback data up to DLE ETX, and in AT#VRX sends its receive stream;
any byte from the host ends receive mode (the rest of the stream is dropped,
DLE ETX and VCON go out, and the byte starts the next command line).

What it sends is a queue of pieces, each written by one write(2) once a
delay has passed since the piece before it went out. It runs either on a
thread of its own (start()) or pumped by the caller's loop (read() and
flush() when its master is ready), so that a benchmark stamps what it writes
with the same clock and in the same thread as the program's output. It holds
the slave side open, so that the master never reads as hung up between two
opens of the port.
"""

import collections
import fcntl
import os
import select
import threading
import time
import tty

from rig.framing import DLE, ETX
from rig.tty import TIOCVHANGUP


class ScriptedModem:
    """rx: the receive stream, as pieces (bytes) sent gap seconds apart;
    end: after the last piece, "wait" for the host's byte, or, a moment
    later, "hangup" (the master closed: the modem switched off) or "vhangup"
    (the line hung up, the device stays: a USB adapter whose modem went
    away); ring_after: seconds after the first AT#VSS=2 (the last init
    command) to send RING, or None; keep: keep the data of each playback."""

    def __init__(self, rx=(), gap=0.05, end="wait", ring_after=None, keep=True):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.rx = list(rx)
        self.gap = gap
        self.end = end
        self.ring_after = ring_after
        self.keep = keep
        self.mode = "cmd"
        self.line = bytearray()
        self.out = collections.deque()  # [delay, memoryview or an action]
        self.last_out = time.monotonic()  # when the piece before the head went out
        self.commands = []         # each command line, as text
        self.tx_dle = False
        self.tx_line_bytes = 0
        self.tx_first = None
        self.tx_data = bytearray()
        self.playbacks = []        # (line bytes, time of first data, time of DLE ETX)
        self.played = []           # the data of each playback, when keep
        self.rx_started = None     # when its first byte went out
        self.rx_done = None        # when its last byte went out
        self.vrx_count = 0
        self.hung_up = False       # took ATH
        self.ended_at = None       # when it ended the line ("hangup", "vhangup")
        self.error = None          # what stopped its thread, if anything did
        self._stop = threading.Event()
        self._thread = None

    # -- running
    def start(self, scope=None):
        """Runs the modem on a thread; scope (a TestCase) closes it at the end."""
        if scope is not None:
            scope.addCleanup(self.close)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        try:
            while not self._stop.is_set() and self.master is not None:
                now = time.monotonic()
                due = self._due()
                w = [self.master] if due is not None and due <= now else []
                timeout = 0.05 if due is None else min(0.05, max(0.0, due - now))
                r, w, _ = select.select([self.master], w, [], timeout)
                if r:
                    self.read()
                if self.master is not None:
                    self.flush()
        except Exception as e:  # reported by the test through self.error
            self.error = e

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)
        for fd in (self.master, self.slave):
            try:
                if fd is not None:
                    os.close(fd)
            except OSError:
                pass
        self.master = self.slave = None

    # -- output
    def queue(self, data, delay=0.0):
        """data (bytes, or a function to call) goes out delay seconds after
        what is queued before it."""
        if data:
            self.out.append([delay, data if callable(data) else memoryview(data)])

    def idle_out(self):
        return not self.out

    def _due(self):
        if not self.out:
            return None
        delay = self.out[0][0]
        return self.last_out + delay if delay else 0.0

    def send_now(self, data):
        """Writes data at once (the queue must be empty) and returns the time
        just before the write."""
        if self.out:
            raise RuntimeError("scripted modem: send_now with output queued")
        t = time.monotonic()
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 1.0)
        self.last_out = time.monotonic()
        return t

    def flush(self):
        """Writes what is due, each piece in a write of its own, until the
        pty takes no more."""
        while self.out and self.master is not None:
            head = self.out[0]
            if head[0] and time.monotonic() < self.last_out + head[0]:
                return
            if callable(head[1]):
                self.out.popleft()
                head[1]()
                continue
            try:
                n = os.write(self.master, head[1])
            except BlockingIOError:
                return
            if self.rx_started is None and self.mode == "rx" and n > 0:
                self.rx_started = time.monotonic()
            head[0] = 0.0  # the rest of a piece goes as soon as it can
            if n == len(head[1]):
                self.out.popleft()
                self.last_out = time.monotonic()
                if self.mode == "rx" and not self.out and self.rx_done is None:
                    self.rx_done = self.last_out
            else:
                head[1] = head[1][n:]

    # -- input
    def read(self):
        t = time.monotonic()
        while self.master is not None:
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
                    self._count(data, i - 1, i, t)
                    self.tx_line_bytes += 1
                elif b == ETX:
                    self.playbacks.append((self.tx_line_bytes, self.tx_first, t))
                    if self.keep:
                        self.played.append(bytes(self.tx_data))
                    self.mode = "cmd"
                    self.queue(b"\r\nVCON\r\n")
                    return i
                continue
            j = data.find(b"\x10", i)
            if j < 0:
                self._count(data, i, n, t)
                return n
            self._count(data, i, j, t)
            self.tx_dle = True
            i = j + 1
        return i

    def _count(self, data, i, j, t):
        if j > i:
            if self.tx_first is None:
                self.tx_first = t
            self.tx_line_bytes += j - i
            if self.keep:
                self.tx_data += data[i:j]

    def _command(self, text, t):
        if not text:
            return
        self.commands.append(text)
        up = text.upper()
        if up == "ATA" or up.startswith("AT#VLS"):
            self.queue(b"\r\nVCON\r\n")
        elif up == "AT#VTX":
            self.queue(b"\r\nCONNECT\r\n")
            self.mode = "tx"
            self.tx_dle = False
            self.tx_line_bytes = 0
            self.tx_first = None
            self.tx_data = bytearray()
        elif up == "AT#VRX":
            self.queue(b"\r\nCONNECT\r\n")
            self.mode = "rx"
            self.vrx_count += 1
            self.rx_started = self.rx_done = None
            for k, piece in enumerate(self.rx):
                self.queue(piece, self.gap if k else 0.0)
            if self.end != "wait":
                # Long enough for the host to have read every byte sent.
                self.queue(self._end_line, max(self.gap, 0.2))
        else:
            self.queue(b"\r\nOK\r\n")
            if up == "ATH":
                self.hung_up = True
            elif up == "AT#VSS=2" and self.ring_after is not None and not self.ended_at:
                if self.commands.count(text) == 1:
                    self.queue(b"\r\nRING\r\n", self.ring_after)

    def _end_line(self):
        self.ended_at = time.monotonic()
        if self.end == "hangup":
            os.close(self.master)
            self.master = None
        else:
            fcntl.ioctl(self.slave, TIOCVHANGUP)
        self._stop.set()
