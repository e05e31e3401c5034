"""No run leaves the modem deaf. A run killed outright (kill -9: no handler
runs, nothing is hung up) in any phase of a call is followed by a run that
brings the modem back and takes the next call at once, not after the modem's
own inactivity timer; a modem that still says nothing ends the run with
status 6 instead of a ring wait that cannot end. With a modem that answers,
none of this shows."""

import os
import signal
import threading
import time

from rig.answer import Answer
from rig.call import CALL, INIT, RING_WAIT, no_answer_line
from rig.case import Case
from rig.framing import played
from rig.sim import Sim
from rig.voicedata import voice

GREET1 = voice(8000, 61)  # 2.2 s on the line: a kill lands inside the playback
GREET2 = voice(8000, 62)
BRING_BACK = ["DLE CAN DLE ETX", "CR"]

# Where the first run is killed: the trace line it waits for, then a moment
# more, so that the kill lands inside the phase that line begins; the
# simulator's options.
PHASES = [
    ("the set-up, inside a command", "sending: AT#CLS=8", 0.0, []),
    ("the ring wait", RING_WAIT, 0.2, ["--ring", "never"]),
    ("the answer", "sending: ATA", 0.0, []),
    ("the first greeting", "Playing file greet1.msg...", 0.3, []),
    ("the record tone", "sending: AT#VTS=[1000,0,7]", 0.0, []),
    ("the recording", "Recording into file test.msg...  (press any key to stop)", 0.6,
     ["--no-event"]),
    ("the second greeting", "Playing file greet2.msg...", 0.3, []),
    ("the replay", "Playing file test.msg...", 0.3, []),
]


def bring_back_trace(com3, vcon=True):
    return [f"No answer to any command on COM3 ({com3}): bringing the modem back from a voice "
            "mode, then the set-up once more",
            "sending: DLE CAN DLE ETX", "got:2" if vcon else "got:0", "sending: CR", "got:0",
            f"DTR not dropped: {com3} has no modem-control lines"]


class Killed:
    """One phase: a simulator, the first run killed in that phase, then the
    next run, whose console key stands in for the ring of the next call (a
    modem left off hook by the killed call reports none)."""

    def __init__(self, test, name, line, pause, sim_args):
        self.name, self.line, self.pause = name, line, pause
        self.dir = os.path.join(test.tmp, name.replace(" ", "-").replace(",", ""))
        os.mkdir(self.dir)
        for n, content in (("greet1.msg", GREET1), ("greet2.msg", GREET2)):
            with open(os.path.join(self.dir, n), "wb") as f:
                f.write(content)
        self.test = test
        self.sim = Sim(test, "--speed", 10, *sim_args, where=self.dir,
                       link=os.path.join(self.dir, "modem"), timeout=200)
        self.error = None

    def run(self):
        try:
            first = Answer(self.test, self.dir, self.sim.link)
            first.wait_for(self.line, 60)
            time.sleep(self.pause)
            first.proc.signal(signal.SIGKILL)
            self.first_status = first.wait(10)
            # What the killed run sent reaches the modem before the next run
            # starts, as it does when a service restarts it.
            time.sleep(0.5)
            self.plays_before = len(self.sim.playbacks())
            started = time.monotonic()
            self.next = Answer(self.test, self.dir, self.sim.link, stdin="pipe")
            _, at, _ = self.next.wait_for(RING_WAIT, 60)
            self.to_ring_wait = at - started
            self.next.type(b"r")
            self.next.wait_for("Recording into file test.msg...  (press any key to stop)", 60)
            time.sleep(0.5)
            self.next.type(b"s")
            self.status = self.next.wait(90)
            self.sim_status = self.sim.finish(30)
        except BaseException as e:  # handed to the test's thread
            self.error = e


class Recovery(Case):
    maxDiff = None

    def test_a_run_killed_in_any_phase_is_followed_by_one_that_takes_the_call(self):
        runs = [Killed(self, *p) for p in PHASES]
        threads = [threading.Thread(target=r.run, daemon=True) for r in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        for r in runs:
            with self.subTest(r.name):
                if r.error is not None:
                    raise r.error
                self.report(r.name, to_ring_wait_s=r.to_ring_wait)
                self.assertEqual(r.first_status, -signal.SIGKILL)
                lines = r.next.lines()
                self.assertEqual(r.status, 0, "\n".join(lines))
                self.assertIn("Got ring type 0", lines)
                self.assertEqual(lines[-2:], ["sending: ath", lines[-1]])
                sent = r.next.sent()
                if sent[:len(INIT)] != INIT or sent[len(INIT)] in BRING_BACK:
                    # Brought back: the whole of it, then the set-up once more.
                    # (A modem left in numeric answers says VCON as "0".)
                    i = lines.index(bring_back_trace(r.sim.link)[0])
                    self.assertIn(lines[i:i + 6], [bring_back_trace(r.sim.link, vcon)
                                                   for vcon in (True, False)])
                    self.assertEqual(sent[len(INIT) + 2:], CALL)
                else:
                    self.assertEqual(sent, CALL)
                # The modem took this run's call: it played both greetings
                # and the replay as sent, and ended after "ath".
                plays = r.sim.playbacks()[r.plays_before:]
                self.assertEqual(len(plays), 3, r.sim.events_text()[-1500:])
                self.assertEqual(plays[0], played(GREET1))
                self.assertEqual(plays[1], played(GREET2))
                self.assertEqual(r.sim_status, 0)
                # At once: the modem's own timer (S30, 60 s) was not waited for.
                self.assertLess(r.to_ring_wait, 30)

    def test_a_modem_that_stays_silent_ends_the_run_with_status_6(self):
        self.greetings()
        sim = Sim(self, "--silent", link=os.path.join(self.tmp, "modem"))
        ans = Answer(self, self.work, sim.link, stdin="pipe")
        rc = ans.wait(60)
        lines = ans.lines()
        init = []
        for c in INIT:
            init += ["sending: " + c, "got:0"]
        self.assertEqual(lines, init + bring_back_trace(sim.link, vcon=False) + init + [
            no_answer_line(sim.link),
            "The modem on COM3 says nothing: no ring can be reported, ending",
            "sending: ath", "got:0"])
        self.assertEqual(rc, 6)
        sim.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
