"""Voice data the recording must take apart exactly: escapes split across
reads, event bytes above 0x7F, a DLE cut off by the modem going away, and a
megabyte of data that holds every awkward byte value."""

import hashlib
import os
import re
import signal
import unittest

from rig.answer import Answer
from rig.call import CALL, GONE_LINE
from rig.case import Case
from rig.framing import DLE, played
from rig.process import cpu_seconds
from rig.scripted import ScriptedModem
from rig.sim import Sim
from rig.voicedata import voice

STOPPED = re.compile(r"^Stopped recording because we got a: (-?\d+)$")
PRESSED = re.compile(r"^User pressed: ")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def reference(stream):
    """What the recording rules make of a received stream: (file, stop code).
    Data bytes are written as they come, DLE DLE stays DLE DLE, and DLE with
    anything else is the event that ends it (its byte as a signed char)."""
    out = bytearray(b"\r\n")  # the CR LF after CONNECT
    i = 0
    while i < len(stream):
        if stream[i] != DLE:
            out.append(stream[i])
            i += 1
            continue
        if i + 1 >= len(stream):
            break
        if stream[i + 1] == DLE:
            out += b"\x10\x10"
            i += 2
            continue
        b = stream[i + 1]
        return bytes(out), b - 256 if b > 127 else b
    return bytes(out), None


class SplitEscapes(Case):
    """The scripted modem sends each piece in its own write, 50 ms apart, so
    the program reads the halves of an escape in different polls."""

    CASES = [
        ("DLE | DLE, DLE | key", [b"AB\x10", b"\x10CD", b"\x10", b"5"]),
        ("pairs across three reads", [b"\x10\x10\x10", b"\x10\x10", b"\x10\x10", b"#"]),
        ("DLE | 0x80", [b"q\x00\x03\x10", b"\x80"]),
        ("DLE | ETX from the modem", [b"\x11\x13\x10", b"\x03"]),
        ("lone DLE pieces", [b"\x10", b"\x10", b"\x10", b"*"]),
    ]

    def test_split_escapes(self):
        for name, pieces in self.CASES:
            with self.subTest(name):
                want, code = reference(b"".join(pieces))
                self.assertIsNotNone(code, "a case must end with an event")
                self.greetings()
                modem = ScriptedModem(rx=pieces, ring_after=0.2).start(self)
                ans = Answer(self, self.work, modem.path)
                rc = ans.wait(60)
                self.assertIsNone(modem.error)
                with open(os.path.join(self.work, "test.msg"), "rb") as f:
                    got = f.read()
                self.assertEqual(got, want)
                self.assertIn(f"Stopped recording because we got a: {code}", ans.lines())
                pressed = [l for l in ans.lines() if PRESSED.match(l)]
                if 35 <= code <= 57:
                    self.assertEqual(pressed, [f"User pressed: {chr(code)}"])
                else:
                    self.assertEqual(pressed, [])
                self.assertEqual(ans.sent(), CALL)
                self.assertEqual(rc, 0)
                # The recording played back is the data that came in.
                self.assertEqual(modem.played[2], played(got))


class EventAndBulk(Case):

    def run_call(self, *simargs, caller=None):
        self.greetings()
        args = list(simargs)
        if caller is not None:
            args += ["--caller", self.put("caller.msg", caller, where=self.tmp)]
        sim = Sim(self, *args)
        ans = Answer(self, self.work, sim.pty)
        rc = ans.wait(120)
        with open(os.path.join(self.work, "test.msg"), "rb") as f:
            return sim, ans, rc, f.read()

    def test_event_above_0x7f(self):
        caller = voice(1800, 7)
        sim, ans, rc, got = self.run_call("--speed", 10, "--event", "0x80", caller=caller)
        self.assertEqual(rc, 0)
        self.assertIn("Stopped recording because we got a: -128", ans.lines())
        self.assertEqual([l for l in ans.lines() if PRESSED.match(l)], [])
        self.assertEqual(sha(got), sha(b"\r\n" + caller))

    def test_megabyte_of_awkward_bytes(self):
        # Every byte value, with NUL, ETX, XON and XOFF made frequent: none of
        # them may be eaten by the line discipline or taken for an escape.
        rng_alphabet = list(range(256)) + [0x00, 0x03, 0x11, 0x13, 0x10] * 40
        caller = voice(1 << 20, 11, rng_alphabet)
        self.assertGreater(caller.count(b"\x10\x10"), 1000)
        self.greetings()
        sim = Sim(self, "--speed", 40, "--key", "7",
                  "--caller", self.put("caller.msg", caller, where=self.tmp))
        ans = Answer(self, self.work, sim.pty)
        # The file is closed before ATX goes; the megabyte's playback that
        # would follow proves nothing more here, so the call is stopped.
        ans.wait_for("User pressed: 7", 120)
        with open(os.path.join(self.work, "test.msg"), "rb") as f:
            got = f.read()
        cpu = cpu_seconds(ans.pid)
        ans.proc.signal(signal.SIGTERM)
        rc = ans.wait(10)
        self.report("1 MB caller", bytes=len(caller), cpu_s=cpu, exit=rc)
        self.assertIn("Stopped recording because we got a: 55", ans.lines())
        self.assertEqual(len(got), len(caller) + 2)
        self.assertEqual(sha(got), sha(b"\r\n" + caller))
        self.assertEqual(rc, 128 + signal.SIGTERM)

    def test_dle_last_before_the_modem_goes_away(self):
        # The modem goes away right after the first DLE of a pair: the
        # recording keeps everything before it and cannot keep the half escape.
        caller = bytearray(voice(3000, 5, [b for b in range(256) if b != DLE]))
        cut = 1500
        caller[cut - 1:cut - 1] = b"\x10\x10"
        caller = bytes(caller)
        self.assertEqual(caller[cut - 1], DLE)
        self.greetings()
        sim = Sim(self, "--speed", 10, "--caller", self.put("caller.msg", caller, where=self.tmp),
                  "--hangup-at", f"recording:{cut}")
        ans = Answer(self, self.work, sim.pty)
        rc = ans.wait(60)
        with open(os.path.join(self.work, "test.msg"), "rb") as f:
            got = f.read()
        self.assertEqual(rc, 3)
        gone = [l for l in ans.lines() if l.startswith("The modem has gone away")]
        self.assertEqual(len(gone), 1)
        self.assertRegex(gone[0], GONE_LINE)
        self.assertEqual(got, b"\r\n" + caller[:cut - 1])


if __name__ == "__main__":
    unittest.main()
