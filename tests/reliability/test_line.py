"""The line fails under the program: the modem goes away in the middle of a
call, or stops taking data for a while."""

import os
import re
import time
import unittest

from rig.answer import Answer
from rig.call import CALL, GONE_LINE, STALL_LINE
from rig.case import Case
from rig.framing import DLE, played
from rig.process import cpu_seconds
from rig.scripted import ScriptedModem
from rig.sim import Sim
from rig.tty import lock_free, tty_settings
from rig.voicedata import voice

NOTICE_BOUND = 1.0   # generous; the driver notices within one 10 ms slice
EXIT_BOUND = 5.0
SENTINEL = b"the message of the call before\n"


class ModemGoesAway(Case):
    LABELS = ("user",)

    def gone_lines(self, ans):
        return [l for l in ans.lines() if l.startswith("The modem has gone away")]

    def check_gone(self, ans, noticed_after, console_before):
        """What must hold however the line went: one line, status 3, prompt,
        the console as it was."""
        rc = ans.wait(EXIT_BOUND)
        gone = self.gone_lines(ans)
        self.assertEqual(len(gone), 1, "\n".join(ans.lines()))
        self.assertRegex(gone[0], GONE_LINE)
        _, t_line, _ = ans.wait_for(GONE_LINE, 1)
        detect = t_line - noticed_after
        self.assertEqual(rc, 3)
        self.assertLess(detect, NOTICE_BOUND)
        self.assertEqual(tty_settings(ans.console[0]), console_before,
                         "the console's settings were not put back")
        return rc, detect

    # The simulator closes its side at a point of the call and exits.
    CASES = {
        # name: (--hangup-at, phase line to see first)
        "ring wait": ("ring-wait", "waiting for ring... (or press any key)"),
        "playback": ("playback:2000", "Playing file greet1.msg..."),
        "recording": ("recording:3000", "Recording into file test.msg...  (press any key to stop)"),
    }

    def simulator_hangs_up(self, name):
        when, phase = self.CASES[name]
        self.greetings(g1=voice(7200, 3))
        caller = voice(7200, 4)
        self.put("test.msg", SENTINEL)
        sim = Sim(self, "--speed", 10, "--hangup-at", when, "--ring-after", 5,
                  "--caller", self.put("caller.msg", caller, where=self.tmp))
        ans = Answer(self, self.work, sim.pty, stdin="pty")
        ans.wait_for(phase, 30)
        t_hang, _ = sim.wait_event(("hangup", "modem-gone"), 30)
        # Sim times count from its start; it started when we spawned it.
        hung_at = sim.proc.started + t_hang
        rc = ans.wait(EXIT_BOUND)
        _, t_line, _ = ans.wait_for(re.compile("The modem has gone away"), 1)
        self.assertEqual(sim.finish(), 0)
        self.report(name, exit=rc, detect_s=t_line - hung_at, after_sim_exit_s=t_line - sim.exited_at,
                    cpu_s=ans.proc.cpu_total())
        with open(os.path.join(self.work, "test.msg"), "rb") as f:
            kept = f.read()
        if name == "recording":
            self.report(name, kept_bytes=len(kept), sent_bytes=3000 + 2)
            # The simulator waits for the program to have read everything
            # before it goes, so nothing it sent may be missing.
            self.assertEqual(kept, b"\r\n" + caller[:3000])
        else:
            self.assertEqual(kept, SENTINEL, "test.msg was touched before recording")
        if name == "playback":
            self.assertPrefix(sim.read("play-1.raw"), played(self.read_greet1()), "greet1.msg as played")
            # It did not go on "playing" the rest into the dead line.
            self.assertNotIn("Stopped playing.", ans.lines())
        self.check_gone(ans, hung_at, ans.console_before)

    def test_simulator_hangs_up_in_ring_wait(self):
        self.simulator_hangs_up("ring wait")

    # A greeting played into a dead line: the loss must stop the playback at
    # once, and the trace must say so in a line of its own (not after a "got:"
    # already written for the answer that never came).
    def test_simulator_hangs_up_in_playback(self):
        self.simulator_hangs_up("playback")

    def test_simulator_hangs_up_in_recording(self):
        self.simulator_hangs_up("recording")

    def read_greet1(self):
        with open(os.path.join(self.work, "greet1.msg"), "rb") as f:
            return f.read()

    SCRIPTED = [
        # name, how the scripted modem ends the line
        ("master closed", "hangup"),
        ("line hung up, device stays", "vhangup"),
    ]

    def test_line_lost_during_recording(self):
        """A scripted modem hangs up 0.2 s after its last byte, so everything
        it sent has been read; the last byte is the first half of an escape."""
        for name, end in self.SCRIPTED:
            with self.subTest(name):
                if end == "vhangup" and os.geteuid() != 0:
                    self.skipTest(f"{name}: hanging up a pty (TIOCVHANGUP) needs root "
                                  "(CAP_SYS_ADMIN)")
                self.greetings()
                stream = voice(2000, 9, [b for b in range(256) if b != DLE]) + b"\x10\x10ab\x10"
                modem = ScriptedModem(rx=[stream[:1000], stream[1000:]], end=end, ring_after=0.2).start(self)
                ans = Answer(self, self.work, modem.path, stdin="pty")
                console_before = ans.console_before
                ans.wait_for("sending: AT#VRX", 30)
                deadline = time.monotonic() + 30
                while modem.ended_at is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertIsNotNone(modem.ended_at, "the scripted modem never hung up")
                rc, detect = self.check_gone(ans, modem.ended_at, console_before)
                self.report(name, exit=rc, detect_s=detect, cpu_s=ans.proc.cpu_total())
                self.assertIsNone(modem.error)
                with open(os.path.join(self.work, "test.msg"), "rb") as f:
                    kept = f.read()
                # Everything but the lone DLE: it could not be told apart.
                self.assertEqual(kept, b"\r\n" + stream[:-1])
                if end == "vhangup":
                    # The device is still there and free to open and lock.
                    # (Its settings cannot be compared: a hung-up pty starts
                    # afresh with the kernel's defaults when it is reopened.)
                    self.assertTrue(lock_free(modem.path), "the port is still locked")


class ModemStalls(Case):

    def test_stall_during_playback(self):
        greet1 = voice(7200, 21)
        self.greetings(g1=greet1)
        sim = Sim(self, "--stall-at", "playback:1000", "--stall-for", 7, "--ring-after", 0.2)
        ans = Answer(self, self.work, sim.pty)
        t_stall, _ = sim.wait_event("stall-start", 30)
        stall_at = sim.proc.started + t_stall
        # CPU over three seconds of the stall, away from its edges.
        time.sleep(max(0.0, stall_at + 0.5 - time.monotonic()))
        c0 = cpu_seconds(ans.pid)
        time.sleep(3.0)
        c1 = cpu_seconds(ans.pid)
        _, t_note, _ = ans.wait_for(STALL_LINE, 15)
        rc = ans.wait(90)
        self.report("stall", cpu_over_3s=c1 - c0, notice_after_s=t_note - stall_at, exit=rc)
        self.assertLess(c1 - c0, 0.1, "CPU burnt while the modem took no data")
        notes = [l for l in ans.lines() if STALL_LINE.search(l)]
        self.assertEqual(len(notes), 1, notes)
        self.assertGreater(t_note - stall_at, 4.0)
        self.assertLess(t_note - stall_at, 7.0)
        self.assertEqual(rc, 0)
        self.assertEqual(ans.sent(), CALL)
        self.assertEqual(sim.finish(), 0)
        self.assertEqual(sim.read("play-1.raw"), played(greet1))


if __name__ == "__main__":
    unittest.main()
