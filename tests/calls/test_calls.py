"""Whole calls: the built answering machine against the simulated modem.

Each scenario is one real call: modemsim on a pseudo-terminal behind the
symlink COM3 names, answer as a process with its console on a pipe or a pty,
greetings and the caller's message as real files. What is checked is what a
user and the line see: the console trace line by line, the exit status,
test.msg, and the simulator's record of what reached the modem (the command
lines, and the voice data of each playback, un-doubled).

The calls run side by side (each in its own directory and pty), so the suite
takes about as long as its slowest call rather than the sum of them.
"""

import os
import re
import shutil
import subprocess
import threading
import time
import unittest
from array import array

from rig import process, programs
from rig.answer import Answer
from rig.call import RING_WAIT, call_trace, sent_commands
from rig.case import Case
from rig.framing import undoubled
from rig.sim import Sim
from rig.tty import tty_settings
from rig.voicedata import message

GREET1 = message(5000, variant=1)   # more than the modem's ~1 KB buffer: flow control has to work
GREET2 = message(300, variant=2)
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")


class ProgramsUnderTest(Case):
    """CTest passes the built programs in ANSWER, MODEMSIM and ANSWER_CONVERT. A run
    without them is a broken set-up, not a reason to pass quietly."""

    def setUp(self):
        super().setUp()
        missing = programs.missing("ANSWER", "MODEMSIM", "ANSWER_CONVERT")
        if missing:
            self.fail("%s not executable programs (run through ctest, or set them)" % ", ".join(missing))


class Scenario:
    def __init__(self, name, sim, ring, stop=None, pressed=None, console="pipe", steps=(),
                 caller_bytes=4000, stream_stops=False):
        self.name = name
        self.sim = list(sim)
        self.ring = ring
        self.stop = stop
        self.pressed = pressed
        self.console = console
        self.steps = list(steps)
        self.caller = message(caller_bytes, variant=len(name) * 7919 + caller_bytes)
        # The simulator cuts the stream short (--key-after): test.msg then
        # holds the part it sent, which events.log gives as a byte count.
        self.stream_stops = stream_stops


# The first ring comes 5 simulated seconds (0.5 s at --speed 10) after the
# last command, so a machine that is slow between two init commands on a
# loaded host still gets its answers before the ring.
COMMON = ["--ring-after", "5"]

SCENARIOS = [
    Scenario("plain RING, caller presses 5", ["--ring", "0", "--key", "5"],
             ring=0, stop=53, pressed="5"),
    Scenario("RING2, caller presses # (pty console)", ["--ring", "2", "--key", "#"],
             ring=2, stop=35, pressed="#", console="pty"),
    Scenario("RING1, caller presses 9 (stdin /dev/null)", ["--ring", "1", "--key", "9"],
             ring=1, stop=57, pressed="9", console="devnull"),
    Scenario("RING3, event 34 just below '#'", ["--ring", "3", "--event", "34"],
             ring=3, stop=34),
    Scenario("event 58 just above '9'", ["--ring", "2", "--event", "58"],
             ring=2, stop=58),
    Scenario("event 3", ["--ring", "0", "--event", "3"], ring=0, stop=3),
    Scenario("event 115", ["--ring", "0", "--event", "115"], ring=0, stop=115),
    Scenario("event 0x80 is a negative code", ["--ring", "0", "--event", "0x80"], ring=0, stop=-128),
    Scenario("console key in place of a ring (pty)", ["--ring", "never", "--key", "5"],
             ring=0, stop=53, pressed="5", console="pty",
             steps=[{"line": RING_WAIT, "pause": 1.5, "last": [RING_WAIT], "keys": b"r"}]),
    Scenario("console key ends the recording (pty)", ["--ring", "2", "--no-event"],
             ring=2, console="pty",
             # Typed once the whole message has gone out and been read, so
             # test.msg must hold all of it.
             steps=[{"event": "stream-end", "pause": 0.5, "last": ["got:3"], "keys": b"s"}]),
    Scenario("caller presses 7 in the middle of the message", ["--ring", "0", "--key", "7", "--key-after", "1"],
             ring=0, stop=55, pressed="7", caller_bytes=20000, stream_stops=True),
]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


class BytesAssertions:
    def assertSameBytes(self, got, want, what, diag=""):
        if got != want:
            i = first_difference(got, want)
            self.fail("%s: %d bytes, expected %d; first difference at offset %d (got %r, expected %r)%s"
                      % (what, len(got), len(want), i, got[i:i + 8], want[i:i + 8], diag))


class Call:
    """One call of a scenario: its directory (greetings and the caller's
    message in it), modemsim behind the symlink COM3 names, and answer with
    its console. Started from the test's own thread: modemsim ends when the
    thread that started it ends."""

    def __init__(self, test, d, sim_args, console="pipe", greetings=None, bound=120):
        self.dir = d
        for name, content in (greetings or {}).items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
        self.sim = Sim(test, "--speed", 10, *sim_args, where=d, link=os.path.join(d, "modem"),
                       timeout=bound + 30)
        self.answer = Answer(test, d, self.sim.link, stdin=console)
        self.bound = bound
        self.status = self.sim_status = self.error = None

    def wait_exit(self):
        self.status = self.answer.wait(self.bound)
        self.sim_status = self.sim.finish(10)

    def file(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def diagnostics(self):
        return ("\n--- trace\n%s\n--- modemsim\n%s\n--- events.log\n%s"
                % ("\n".join(self.answer.lines()), self.sim.output(), self.sim.events_text()))


def run_script(call, steps):
    """What a person at the console does, step by step: wait for a trace
    line or a simulator event, check the machine is where it should be, type."""
    try:
        for step in steps:
            if "line" in step:
                call.answer.wait_for(step["line"], 60)
            else:
                call.sim.wait_event(step["event"], 60)
            if step.get("pause"):
                time.sleep(step["pause"])
            if "last" in step:
                tail = call.answer.lines()[-len(step["last"]):]
                if tail != step["last"]:
                    raise AssertionError("before typing %r the trace ends with %r, expected %r"
                                         % (step["keys"], tail, step["last"]))
            call.answer.type(step["keys"])
        call.wait_exit()
    except BaseException as e:  # handed to the checking thread
        call.error = e


class WholeCalls(BytesAssertions, ProgramsUnderTest):
    maxDiff = None

    def test_calls(self):
        calls = []
        for sc in SCENARIOS:
            d = os.path.join(self.tmp, "call-%d" % len(calls))
            os.mkdir(d)
            with open(os.path.join(d, "caller.msg"), "wb") as f:
                f.write(sc.caller)
            calls.append(Call(self, d, COMMON + ["--caller", os.path.join(d, "caller.msg")] + sc.sim,
                              console=sc.console, greetings={"greet1.msg": GREET1, "greet2.msg": GREET2}))
        drivers = [threading.Thread(target=run_script, args=(c, sc.steps), daemon=True)
                   for c, sc in zip(calls, SCENARIOS)]
        for t in drivers:
            t.start()
        for t in drivers:
            t.join(180)
        for call, sc in zip(calls, SCENARIOS):
            with self.subTest(sc.name):
                self.check_call(call, sc)

    def check_call(self, call, sc):
        diag = call.diagnostics()
        if call.error is not None:
            self.fail("%s%s" % (call.error, diag))
        self.assertEqual(call.status, 0, diag)

        want = call_trace(ring=sc.ring, stop=sc.stop, pressed=sc.pressed)
        self.assertEqual(call.answer.lines(), want, diag)

        test_msg = call.file("test.msg")
        if sc.stream_stops:
            m = next((re.match(r"stream-stop bytes=(\d+)", what) for _, what in call.sim.events()
                      if what.startswith("stream-stop ")), None)
            self.assertIsNotNone(m, "the simulator never cut the stream short" + diag)
            sent = int(m.group(1))
            self.assertLess(sent, len(sc.caller), "the event came only after the whole message" + diag)
            expected_msg = b"\r\n" + sc.caller[:sent]
        else:
            expected_msg = b"\r\n" + sc.caller
        self.assertSameBytes(test_msg, expected_msg, "test.msg", diag)

        self.assertEqual(call.sim.commands(), sent_commands(want), diag)
        plays = call.sim.playbacks()
        self.assertEqual(len(plays), 3, "playbacks: %r%s" % ([len(p) for p in plays], diag))
        for got, played, name in zip(plays, (GREET1, GREET2, test_msg), ("greet1.msg", "greet2.msg", "test.msg")):
            self.assertSameBytes(got, undoubled(played), "the modem's data while playing " + name, diag)
        self.assertEqual(call.sim_status, 0, "modemsim did not end after ath" + diag)
        if call.answer.console_before is not None:
            self.assertEqual(tty_settings(call.answer.console[0]), call.answer.console_before,
                             "console settings not restored" + diag)


def voice_tools_missing():
    return [p for p in ("sox", "espeak-ng", "lintopvf", "pvftormd", "rmdtopvf", "pvftolin") if not shutil.which(p)]


def wav_samples(path):
    """The sample bytes of a WAV file (its data chunk)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError("%s is not a WAV file" % path)
    i = 12
    while i + 8 <= len(data):
        cid, size = data[i:i + 4], int.from_bytes(data[i + 4:i + 8], "little")
        if cid == b"data":
            return data[i + 8:i + 8 + size]
        i += 8 + size + (size & 1)
    raise AssertionError("%s has no data chunk" % path)


class VoiceRoundTrip(BytesAssertions, ProgramsUnderTest):
    """A spoken message goes through a whole call and comes out the same."""

    LABELS = ("optional-tools",)

    maxDiff = None

    def setUp(self):
        super().setUp()
        missing = voice_tools_missing()
        if missing:
            self.skipTest("voice tools not installed (Debian packages sox, espeak-ng, mgetty-pvftools): "
                          + ", ".join(missing))
        self.dir = self.tmp

    def run_tool(self, *args):
        r = process.run(list(args), 60, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, "%s failed:\n%s" % (" ".join(args), r.stdout.decode("latin-1")))

    def test_spoken_message_survives_the_call(self):
        d = self.dir
        p = lambda name: os.path.join(d, name)  # noqa: E731
        self.run_tool("espeak-ng", "-w", p("caller.wav"),
                      "Hello, this is a message for the answering machine. Please call me back at five.")
        self.run_tool(programs.ANSWER_CONVERT, "to-msg", p("caller.wav"), p("caller.msg"))
        with open(p("caller.msg"), "rb") as f:
            caller = f.read()
        self.assertGreater(len(caller), 3600, "espeak-ng gave less than a second of speech")

        # The bundled spoken greetings when they are there.
        greetings = {}
        for name, fallback in (("greet1.msg", GREET1), ("greet2.msg", GREET2)):
            try:
                with open(os.path.join(DEMO, name), "rb") as f:
                    greetings[name] = f.read()
            except OSError:
                greetings[name] = fallback
        call = Call(self, d, COMMON + ["--ring", "0", "--caller", p("caller.msg"), "--key", "5"],
                    greetings=greetings)
        call.wait_exit()
        diag = call.diagnostics()
        self.assertEqual(call.status, 0, diag)
        self.assertEqual(call.answer.lines(), call_trace(), diag)
        plays = call.sim.playbacks()
        self.assertEqual(len(plays), 3, diag)
        self.assertSameBytes(plays[0], undoubled(greetings["greet1.msg"]), "greet1.msg as played", diag)
        self.assertSameBytes(plays[1], undoubled(greetings["greet2.msg"]), "greet2.msg as played", diag)
        self.assertSameBytes(plays[2], undoubled(call.file("test.msg")), "test.msg as played", diag)

        recorded = call.file("test.msg")
        self.assertEqual(recorded[:2], b"\r\n", "test.msg does not start with the CR LF after CONNECT")
        body = recorded[2:]
        self.assertSameBytes(undoubled(body), undoubled(caller), "the recorded voice data")
        # The recording is the caller's voice data byte for byte (above); what
        # is left to show is that it is speech, not silence, when decoded.
        self.run_tool(programs.ANSWER_CONVERT, "to-wav", p("caller.msg"), p("caller-out.wav"))
        said = wav_samples(p("caller-out.wav"))
        samples = array("h", said[: len(said) // 2 * 2])
        self.assertGreater(max(map(abs, samples), default=0), 2000, "the caller's message decodes to near-silence")


if __name__ == "__main__":
    unittest.main()
