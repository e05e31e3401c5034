"""Standard input and output that are not a terminal: pipes, /dev/null, a
closed descriptor, a file. No key may appear from nowhere, the program may
not spin on a descriptor that has nothing, and descriptor 0 must never end up
being the port. And a terminal: every key is a key, none freezes the call."""

import os
import select
import time
import unittest

from rig.answer import Answer
from rig.call import CALL, MILESTONES, RING_WAIT
from rig.case import Case
from rig.process import cpu_seconds
from rig.scripted import ScriptedModem
from rig.sim import Sim
from rig.tty import tty_settings

RING_AFTER = 5.0  # real seconds from the last init command to the ring
CPU_WINDOW = 3.0


class ConsoleRun:
    """One kind of console: a folder, a simulator (started here, on the
    test's thread, which outlives it) and a run of answer, watched from a
    thread of its own."""

    def __init__(self, test, name, stdin, stdout, close_after):
        self.test, self.name, self.stdin, self.stdout, self.close_after = test, name, stdin, stdout, close_after
        self.dir = os.path.join(test.tmp, name.replace(" ", "-").replace("/", ""))
        os.mkdir(self.dir)
        test.greetings(where=self.dir)
        self.sim = Sim(test, "--speed", 10, "--ring", 2, "--ring-after", RING_AFTER * 10, where=self.dir)
        self.error = None

    def run(self):
        try:
            self.ans = ans = Answer(self.test, self.dir, self.sim.pty, stdin=self.stdin, stdout=self.stdout)
            self.began = self.test.wait_ring_wait(ans, 30)
            self.fd0 = os.readlink(f"/proc/{ans.pid}/fd/0")
            if self.close_after is not None:
                time.sleep(self.close_after)
                ans.keys.close()
            time.sleep(max(0.0, self.began + 0.5 - time.monotonic()))
            c0 = cpu_seconds(ans.pid)
            time.sleep(CPU_WINDOW)
            self.cpu = cpu_seconds(ans.pid) - c0
            self.rc = ans.wait(90)
            self.sim_status = self.sim.finish()
        except BaseException as e:  # handed to the test's thread
            self.error = e


class ConsoleNotATerminal(Case):

    # name, stdin, stdout, close the stdin writer this long into the ring wait
    CASES = [
        ("stdin a pipe, writer idle", "pipe", "pipe", None),
        ("stdin a pipe, writer closed in the ring wait", "pipe", "pipe", 1.0),
        ("stdin /dev/null", "devnull", "pipe", None),
        ("stdin closed", "closed", "pipe", None),
        ("stdout a file", "devnull", "file", None),
    ]

    def wait_ring_wait(self, ans, timeout):
        """Time the ring wait began, from the pipe or by watching the file."""
        if ans.out is not None:
            return ans.wait_for(RING_WAIT, timeout)[1]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if RING_WAIT in ans.lines():
                return time.monotonic()
            time.sleep(0.01)
        self.fail("the trace file never showed the ring wait")

    def test_console_kinds(self):
        # The kinds side by side: most of each run is the wait for its ring.
        self.side_by_side([ConsoleRun(self, *case) for case in self.CASES], self.check_run, timeout=150)

    def check_run(self, r):
        ans, sim = r.ans, r.sim
        # Descriptor 0 is what it should be, never the port.
        self.assertNotEqual(os.path.realpath(r.fd0), os.path.realpath(sim.pty))
        if r.stdin in ("devnull", "closed"):
            self.assertEqual(r.fd0, "/dev/null")
        lines = ans.lines()
        self.report(r.name, cpu_ring_wait_3s=r.cpu, exit=r.rc)
        self.assertLess(r.cpu, 0.1, "CPU burnt in the ring wait")
        # No phantom key: the wait ended with the modem's RING2.
        self.assertIn("Got ring type 2", lines)
        self.assertNotIn("Got ring type 0", lines)
        if ans.out is not None:
            _, rang, _ = ans.wait_for("Got ring type 2", 1)
            self.assertGreater(rang - r.began, CPU_WINDOW + 0.5)
        # The whole trace, in order.
        self.assertEqual(ans.sent(), CALL)
        self.assertSubsequence([RING_WAIT, "Got ring type 2"] + MILESTONES[1:], lines)
        self.assertEqual(lines[-2], "sending: ath")
        self.assertTrue(lines[-1].startswith("got:"))
        self.assertIn("User pressed: 5", lines)
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.sim_status, 0)
        self.assertEqual(sim.commands(), CALL)


class ConsoleKeys(Case):

    def test_flow_control_and_suspend_keys_are_keys(self):
        # On a terminal's usual settings Ctrl-S stops the program's output
        # (and the whole modem dialogue behind it) until Ctrl-Q, and Ctrl-Z
        # suspends it: none of them would reach the program as a key.
        for name, key in (("Ctrl-S", b"\x13"), ("Ctrl-Q", b"\x11"), ("Ctrl-Z", b"\x1a")):
            with self.subTest(name):
                self.greetings()
                sim = Sim(self, "--speed", 10, "--ring", "never")
                ans = Answer(self, self.work, sim.pty, stdin="pty")
                ans.wait_for(RING_WAIT, 30)
                ans.type(key)
                ans.wait_for("Got ring type 0", 10)
                rc = ans.wait(90)
                self.report(name, exit=rc)
                self.assertEqual(rc, 0)
                self.assertEqual(ans.sent(), CALL)
                self.assertEqual(ans.lines()[-2], "sending: ath")
                self.assertEqual(tty_settings(ans.console[0]), ans.console_before)
                self.assertEqual(sim.finish(), 0)

    def test_a_key_in_the_ring_wait_while_the_modem_keeps_talking(self):
        # A byte that matches nothing every 2 ms for 20 s: no idle limit can
        # pass, so the key must end the wait by itself, not wait for a pause.
        self.greetings()
        modem = ScriptedModem().start(self)
        ans = Answer(self, self.work, modem.path, stdin="pipe")
        ans.wait_for(RING_WAIT, 30)
        for _ in range(10000):
            modem.queue(b"x", 0.002)
        time.sleep(1.0)
        typed = time.monotonic()
        # A byte right behind the key: the worst moment, when the wake-up
        # for the key finds modem text too.
        ans.type(b"k")
        while True:
            try:
                os.write(modem.master, b"x")
                break
            except BlockingIOError:  # the modem's own writes filled the pty a moment ago
                select.select([], [modem.master], [], 1.0)
        _, seen, _ = ans.wait_for("Got ring type 0", 10)
        self.report("talking modem", key_to_ring_s=seen - typed)
        self.assertFalse(modem.idle_out(), "the modem stopped talking before the key was seen")
        self.assertLess(seen - typed, 5.0)


if __name__ == "__main__":
    unittest.main()
