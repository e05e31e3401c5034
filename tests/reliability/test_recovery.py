"""No run leaves the modem deaf. A run killed outright (kill -9: no handler
runs, nothing is hung up) in any phase of a call is followed by a run that
brings the modem back and takes the next call at once, not after the modem's
own inactivity timer, in either command set and with --modem auto; a modem
that still says nothing ends the run with status 6 instead of a ring wait
that cannot end. With a modem that answers, none of this shows."""

import os
import re
import signal
import time

from rig.answer import Answer
from rig.call import (AUTO_ROCKWELL_CALL, AUTO_V253_CALL, CALL, INIT, PROBE_GREET, RECORD_BANNER,
                      RING_WAIT, V253_ASK, V253_CALL, no_answer_line)
from rig.case import Case
from rig.framing import played
from rig.sim import Sim
from rig.voicedata import voice


class CommandSet:
    """What one way of running sends: answer's and the simulator's options;
    first, the commands whose silence brings the modem back; steps, the
    bring-back's traced steps; call, every command of a call that was
    answered throughout; fmt, the greetings' format suffix ("" for the
    Rockwell files, ".u8" for the V.253 dongle's)."""

    def __init__(self, name, args, persona, first, steps, call, fmt):
        self.name, self.args, self.persona = name, list(args), list(persona)
        self.first, self.steps, self.call, self.fmt = list(first), steps, call, fmt

    def asking(self, first):
        """The same way, its bring-back after the questions `first` alone."""
        return CommandSet(self.name, self.args, self.persona, first, self.steps, self.call,
                          self.fmt)

    def greeting(self, n):
        return f"greet{n}{self.fmt}.msg"


ROCKWELL_STEPS = ["DLE CAN DLE ETX", "CR"]
V253_STEPS = ["DLE CAN DLE ETX", "DLE !", "DLE ESC", "CR"]
ROCKWELL = CommandSet("rockwell", [], [], INIT, ROCKWELL_STEPS, CALL, "")
V253 = CommandSet("v253", ["--modem", "v253"], ["--modem", "v253"], V253_ASK, V253_STEPS,
                  V253_CALL, ".u8")
# --modem auto brings the modem back before its questions, with the V.253
# steps, which end the Rockwell voice modes too.
AUTO = CommandSet("auto", ["--modem", "auto"], ["--modem", "v253"], PROBE_GREET, V253_STEPS,
                  AUTO_V253_CALL, ".u8")
AUTO_ROCKWELL = CommandSet("auto, a Rockwell modem", ["--modem", "auto"], [], PROBE_GREET,
                           V253_STEPS, AUTO_ROCKWELL_CALL, "")

# 2.2 s on the line at 38,400 bit/s, 2.1 s at 115,200: a kill lands inside
# the playback.
GREETINGS = {"greet1.msg": voice(8000, 61), "greet2.msg": voice(8000, 62),
             "greet1.u8.msg": voice(24000, 63), "greet2.u8.msg": voice(24000, 64)}

GREETING = "Playing file {greet1}..."
REPLAY = "Playing file test.msg..."
# Where the first run is killed: the trace line it waits for, then a moment
# more, so that the kill lands inside the phase that line begins; the
# simulator's options.
PHASES = [
    ("the set-up, inside a command", "sending: AT#CLS=8", 0.0, []),
    ("the ring wait", RING_WAIT, 0.2, ["--ring", "never"]),
    ("the answer", "sending: ATA", 0.0, []),
    ("the first greeting", GREETING, 0.3, []),
    ("the record tone", "sending: AT#VTS=[1000,0,7]", 0.0, []),
    ("the recording", RECORD_BANNER, 0.6, ["--no-event"]),
    ("the second greeting", "Playing file greet2.msg...", 0.3, []),
    ("the replay", REPLAY, 0.3, []),
]
# The voice modes of the other ways: playback, recording and the replay.
VOICE_PHASES = [p for p in PHASES if p[0] in ("the first greeting", "the recording", "the replay")]


def bring_back_trace(com3, steps, got=re.compile(r"^got:\d$")):
    """The bring-back's lines; got, the answer to each step (by default a
    pattern: what each gets depends on the mode the modem was left in). It
    ends with "ath": a pty has no DTR to drop."""
    lines = [f"No answer to any command on COM3 ({com3}): bringing the modem back from a voice "
             "mode, then the set-up once more"]
    for s in steps:
        lines += ["sending: " + s, got]
    return lines + [f"DTR not dropped: {com3} has no modem-control lines", "sending: ath", got]


def matches(lines, expected):
    return len(lines) == len(expected) and all(
        e.match(l) if isinstance(e, re.Pattern) else e == l for l, e in zip(lines, expected))


class Killed:
    """One phase: a simulator with two calls, the first run killed in that
    phase, then the next run, whose console key stands in for the ring of
    the next call (when nothing ends the killed call, a modem left off hook
    by it reports none). The simulator ends by itself after the second
    call's ath; when the killed run's call was never ended but by the next
    run, the second call is left ringing and the test stops it. Its rings
    come 2 s apart (20 simulated seconds), so that a wait the next run makes
    after the recording's ATV (numeric answers, which no wait takes) still
    ends at its idle limit."""

    def __init__(self, test, kind, name, line, pause, sim_args):
        self.kind, self.name, self.pause = kind, f"{kind.name}: {name}", pause
        self.line = line.format(greet1=kind.greeting(1))
        self.dir = os.path.join(test.tmp, re.sub(r"[^a-z0-9]+", "-", self.name.lower()))
        os.mkdir(self.dir)
        for n, content in GREETINGS.items():
            test.put(n, content, where=self.dir)
        self.test = test
        self.sim = Sim(test, "--speed", 10, "--calls", 2, "--ring-cycle", 20, *kind.persona, *sim_args,
                       where=self.dir,
                       link=os.path.join(self.dir, "modem"), timeout=200)
        self.error = None

    def run(self):
        try:
            first = Answer(self.test, self.dir, self.sim.link, args=self.kind.args)
            first.wait_for(self.line, 60)
            time.sleep(self.pause)
            first.proc.signal(signal.SIGKILL)
            self.first_status = first.wait(10)
            # What the killed run sent reaches the modem before the next run
            # starts, as it does when a service restarts it.
            time.sleep(0.5)
            self.plays_before = len(self.sim.playbacks())
            started = time.monotonic()
            self.next = Answer(self.test, self.dir, self.sim.link, stdin="pipe",
                               args=self.kind.args)
            _, at, _ = self.next.wait_for(RING_WAIT, 60)
            self.to_ring_wait = at - started
            self.next.type(b"r")
            self.next.wait_for(RECORD_BANNER, 60)
            time.sleep(0.5)
            self.next.type(b"s")
            self.status = self.next.wait(90)
            try:
                self.sim_status = self.sim.finish(5)
            except AssertionError:
                self.sim.stop()
                self.sim_status = self.sim.finish(20)
        except BaseException as e:  # handed to the test's thread
            self.error = e


class KilledRuns(Case):
    """Rows of (way of running, phase), side by side: each its own simulator,
    its first run killed in the phase, then the next run."""

    maxDiff = None
    PROGRAMS = ("ANSWER", "MODEMSIM")

    def run_rows(self, rows):
        self.side_by_side([Killed(self, kind, *p) for kind, p in rows], self.check)

    def check(self, r):
        self.report(r.name, to_ring_wait_s=r.to_ring_wait)
        kind = r.kind
        self.assertEqual(r.first_status, -signal.SIGKILL)
        lines = r.next.lines()
        diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), r.sim.events_text()[-2000:])
        self.assertEqual(r.status, 0, diag)
        self.assertIn("Got ring type 0", lines)
        self.assertEqual(lines[-2:], ["sending: ath", lines[-1]])
        sent = r.next.sent()
        first = len(kind.first)
        hangups = [w for _, w in r.sim.events() if w.split()[0] == "hangup"]
        if sent[:first] != kind.call[:first] or sent[first] in kind.steps:
            # Brought back: the whole of it, right after the first commands
            # that got no answer, then the set-up once more.
            expected = bring_back_trace(r.sim.link, kind.steps)
            i = lines.index(expected[0])
            self.assertEqual(lines[:i], [l for c in kind.first for l in ("sending: " + c, "got:0")],
                             diag)
            self.assertTrue(matches(lines[i:i + len(expected)], expected), diag)
            self.assertEqual(sent[first + len(kind.steps)], "ath", diag)
            self.assertEqual(sent[first + len(kind.steps) + 1:], kind.call, diag)
            # The bring-back's ath ended the killed call; the next one took the second.
            self.assertEqual(hangups, ["hangup", "hangup"], diag)
        else:
            self.assertEqual(sent, kind.call, diag)
            self.assertEqual(hangups, ["hangup"], diag)
        # The modem took this run's call: it played both greetings and the
        # replay of the message just recorded, as sent, and ended after "ath".
        plays = r.sim.playbacks()[r.plays_before:]
        self.assertEqual(len(plays), 3, diag)
        self.assertEqual(plays[0], played(GREETINGS[kind.greeting(1)]), diag)
        self.assertEqual(plays[1], played(GREETINGS[kind.greeting(2)]), diag)
        with open(os.path.join(r.dir, "test.msg"), "rb") as f:
            kept = f.read()
        self.assertGreater(len(kept), 1000, "no message recorded" + diag)
        self.assertEqual(plays[2], played(kept), diag)
        self.assertEqual(r.sim_status, 0)
        # At once: the modem's own timer (S30 or +VIT, 60 s) was not waited for.
        self.assertLess(r.to_ring_wait, 30)


class Recovery(KilledRuns):
    def test_a_run_killed_in_any_phase_is_followed_by_one_that_takes_the_call(self):
        self.run_rows([(ROCKWELL, p) for p in PHASES])

    def test_a_modem_that_stays_silent_ends_the_run_with_status_6(self):
        # Each way of running side by side, in a folder of its own: what
        # they wait out is the idle limits of real time.
        runs = []
        for kind in (ROCKWELL, V253, AUTO):
            where = os.path.join(self.tmp, kind.name)
            os.mkdir(where)
            for n, content in GREETINGS.items():
                self.put(n, content, where=where)
            sim = Sim(self, "--silent", *kind.persona, link=os.path.join(where, "modem"))
            runs.append((kind, sim, Answer(self, where, sim.link, stdin="pipe", args=kind.args)))
        for kind, sim, ans in runs:
            with self.subTest(kind.name):
                rc = ans.wait(60)
                lines = ans.lines()
                asked = [l for c in kind.first for l in ("sending: " + c, "got:0")]
                self.assertEqual(lines, asked + bring_back_trace(sim.link, kind.steps, "got:0") + asked + [
                    no_answer_line(sim.link),
                    "The modem on COM3 says nothing: no ring can be reported, ending",
                    "sending: ath", "got:0"])
                self.assertEqual(rc, 6)
                sim.stop()


class V253Recovery(KilledRuns):
    def test_a_run_killed_in_a_voice_mode_is_followed_by_one_that_takes_the_call(self):
        esc_only = ("the recording, a chip that takes only DLE ESC", RECORD_BANNER, 0.6,
                    ["--no-event", "--vrx-stop", "esc"])
        # The caller hung up unnoticed: the line's samples keep streaming, and
        # the next run's first question meets voice data, not silence; no
        # other is asked before the bring-back.
        streaming = ("the recording, the line streaming on", RECORD_BANNER, 0.6,
                     ["--caller-hangs-up", "unnoticed"])
        self.run_rows([(kind, p) for kind in (V253, AUTO) for p in VOICE_PHASES]
                      + [(V253, esc_only), (AUTO_ROCKWELL, VOICE_PHASES[0])]
                      + [(kind.asking(["AT"]), streaming) for kind in (V253, AUTO)])


class RingsThrough(Case):
    """The call a killed run left off hook is ended by the bring-back's
    "ath", also where DTR cannot be dropped (a pty): the modem's next call
    rings through to the next run, and no key stands in for its ring."""

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_the_next_call_rings_after_a_run_killed_in_the_recording(self):
        for kind in (ROCKWELL, V253):
            with self.subTest(kind.name):
                d = os.path.join(self.tmp, kind.name)
                os.mkdir(d)
                for n, content in GREETINGS.items():
                    self.put(n, content, where=d)
                sim = Sim(self, "--speed", 10, "--calls", 2, "--no-event", *kind.persona, where=d,
                          link=os.path.join(d, "modem"), timeout=120)
                first = Answer(self, d, sim.link, args=kind.args)
                first.wait_for(RECORD_BANNER, 60)
                time.sleep(0.6)
                first.proc.signal(signal.SIGKILL)
                first.wait(10)
                time.sleep(0.5)
                nxt = Answer(self, d, sim.link, stdin="pipe", args=kind.args)
                nxt.wait_for("Got ring type 0", 30)
                nxt.wait_for(RECORD_BANNER, 30)
                time.sleep(0.5)
                nxt.type(b"s")
                self.assertEqual(nxt.wait(60), 0, "\n".join(nxt.lines()))
                self.assertEqual(sim.finish(20), 0)
                events = [w for _, w in sim.events()]
                self.assertEqual([w for w in events if w.startswith("ring ")][:1], ["ring RING"])
                self.assertEqual([w for w in events if w.startswith("call-end")],
                                 ["call-end 1", "call-end 2"], "\n".join(events[-40:]))


if __name__ == "__main__":
    import unittest
    unittest.main()
