"""Signals at each stage of a call, with the console on a pty: settings of the
console and of the port put back exactly, the lock let go, the recording kept,
and the right way of dying."""

import os
import shutil
import signal
import time
import unittest

from rig.answer import Answer
from rig.case import Case
from rig.sim import Sim
from rig.tty import lock_free, tty_settings
from rig.voicedata import voice

SENTINEL = b"the message of the call before\n"

STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]
CRASHES = [signal.SIGSEGV, signal.SIGABRT]

# name, simulator options, the line after which the signal goes, the pause
# after it (short enough in the recording that the file's 4 KB buffer has not
# been written out yet: the bytes only reach the disk if the stop flushes it).
PHASES = [
    ("ring wait", ["--ring", "never"], "waiting for ring... (or press any key)", 0.3),
    ("playback", [], "Playing file greet1.msg...", 0.5),
    ("recording", [], "Recording into file test.msg...  (press any key to stop)", 0.6),
]


class Signals(Case):

    def start(self, simargs, phase_line, pause):
        self.caller = voice(36000, 31)  # 10 s of voice
        # A long greeting only where the signal comes during its playback.
        self.greetings(g1=voice(36000 if phase_line.startswith("Playing") else 720, 32))
        self.put("test.msg", SENTINEL)
        sim = Sim(self, "--ring-after", 0.2, "--caller",
                  self.put("caller.msg", self.caller, where=self.tmp), *simargs)
        port_before = tty_settings(sim.pty)
        prefix = ["prlimit", "--core=0", "--"] if shutil.which("prlimit") else []
        ans = Answer(self, self.work, sim.pty, stdin="pty", prefix=prefix)
        console_before = ans.console_before
        at, _, _ = ans.wait_for(phase_line, 30)
        if phase_line.startswith("Recording"):
            ans.wait_for("got:3", 10, start=at)  # the modem is streaming
        time.sleep(pause)
        # Sanity: both are in the program's settings now, so restoring them
        # is something that can fail.
        self.assertNotEqual(tty_settings(ans.console[0]), console_before)
        self.assertNotEqual(tty_settings(sim.pty), port_before)
        return sim, ans, console_before, port_before

    def check_after(self, name, sim, ans, console_before, port_before):
        self.assertEqual(tty_settings(ans.console[0]), console_before, "console settings")
        self.assertEqual(tty_settings(sim.pty), port_before, "port settings")
        self.assertTrue(lock_free(sim.pty), "the port is still locked")
        with open(os.path.join(self.work, "test.msg"), "rb") as f:
            kept = f.read()
        if name == "recording":
            self.assertPrefix(kept, b"\r\n" + self.caller, "test.msg")
            self.assertGreater(len(kept), 2, "the recording's buffer was not written out")
            return len(kept)
        self.assertEqual(kept, SENTINEL, "test.msg was touched before recording")
        return None

    def test_stop_signals(self):
        for sig in STOPS:
            for name, simargs, line, pause in PHASES:
                with self.subTest(f"{sig.name} during {name}"):
                    sim, ans, con, port = self.start(simargs, line, pause)
                    ans.proc.signal(sig)
                    rc = ans.wait(5)
                    kept = self.check_after(name, sim, ans, con, port)
                    self.report(f"{sig.name} {name}", exit=rc, kept_bytes=kept)
                    self.assertEqual(rc, 128 + sig)

    def test_ctrl_c_typed_on_the_console(self):
        name, simargs, line, pause = PHASES[2]
        sim, ans, con, port = self.start(simargs, line, pause)
        ans.type(b"\x03")
        rc = ans.wait(5)
        kept = self.check_after(name, sim, ans, con, port)
        self.report("ctrl-c recording", exit=rc, kept_bytes=kept)
        self.assertEqual(rc, 128 + signal.SIGINT)

    def test_crash_signals(self):
        for sig in CRASHES:
            for name, simargs, line, pause in PHASES:
                with self.subTest(f"{sig.name} during {name}"):
                    sim, ans, con, port = self.start(simargs, line, pause)
                    ans.proc.signal(sig)
                    rc = ans.wait(10)
                    self.report(f"{sig.name} {name}", exit=rc)
                    self.assertEqual(rc, -sig)
                    self.assertEqual(tty_settings(ans.console[0]), con, "console settings")
                    self.assertEqual(tty_settings(sim.pty), port, "port settings")
                    self.assertTrue(lock_free(sim.pty), "the port is still locked")


if __name__ == "__main__":
    unittest.main()
