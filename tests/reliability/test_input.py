"""A modem that says nothing, says it too late, or says a great deal of
nothing: every wait must end at its idle limit, memory must not grow with
what the modem sends, and a real answer after the noise must still count."""

import re
import signal
import statistics
import unittest

from rig.answer import Answer
from rig.call import CALL, INIT, RING_WAIT
from rig.case import Case
from rig.process import status_kb
from rig.programs import sanitized
from rig.sim import Sim

GOT = re.compile(r"^got:(\d+)$")
# The idle limit is about a second of silence; these bounds only catch a wait
# that does not wait at all or one that never ends.
IDLE_MIN, IDLE_MAX = 0.3, 5.0


def waits(items):
    """(command, code, seconds) for each "sending:" line and the "got:" after it."""
    out = []
    pending = None
    for t, line in items:
        if line.startswith("sending: "):
            pending = (line[len("sending: "):], t)
        elif GOT.match(line) and pending:
            out.append((pending[0], int(GOT.match(line).group(1)), t - pending[1]))
            pending = None
    return out


class SilentAndLate(Case):

    def test_silent_modem(self):
        # Nothing comes from the modem: every wait ends at its idle limit,
        # the set-up twice (the modem brought back in between), then "ath"
        # and status 6 (test_recovery.py has the whole trace).
        self.greetings()
        sim = Sim(self, "--silent")
        ans = Answer(self, self.work, sim.pty, stdin="pipe")
        rc = ans.wait(90)
        lines = ans.lines()
        got = [l for l in lines if GOT.match(l)]
        # + DLE CAN DLE ETX, CR and the bring-back's ath, and the last ath
        self.assertEqual(got, ["got:0"] * (2 * len(INIT) + 4))
        w = waits(ans.out.items)
        self.assertEqual([c for c, _, _ in w],
                         INIT + ["DLE CAN DLE ETX", "CR", "ath"] + INIT + ["ath"])
        secs = [s for _, _, s in w]
        self.report("silent", idle_median_s=statistics.median(secs), idle_min_s=min(secs),
                    idle_max_s=max(secs), exit=rc)
        for cmd, _, s in w:
            self.assertGreater(s, IDLE_MIN, cmd)
            self.assertLess(s, IDLE_MAX, cmd)
        self.assertEqual(rc, 6)

    def test_late_modem(self):
        # Each answer 1.5 s after its command: the program has given up on it
        # by then and the answer is taken by the next command.
        self.greetings()
        sim = Sim(self, "--late", 1.5, "--ring-after", 0.5)
        ans = Answer(self, self.work, sim.pty, stdin="devnull")
        rc = ans.wait(120)
        w = waits(ans.out.items)
        self.report("late", exit=rc, waits=len(w), longest_s=max(s for _, _, s in w),
                    codes="".join(str(c) for _, c, _ in w))
        self.assertEqual(w[0][:2], ("AT", 0))
        for cmd, _, s in w:
            self.assertLess(s, IDLE_MAX, cmd)
        self.assertEqual(ans.sent(), CALL)
        self.assertEqual(rc, 0)


class Flood(Case):

    CASES = [
        # name, --garbage
        ("100 KB random", "100000:random"),
        ("1 MB random", "1000000:random"),
        ("1 MB NUL", "1000000:nul"),
        ("1 MB long lines", "1000000:long"),
    ]

    def test_flood(self):
        peak = {}
        for name, garbage in self.CASES:
            with self.subTest(name):
                sim = Sim(self, "--garbage", garbage, "--ring", "never")
                ans = Answer(self, self.work, sim.pty)
                i, t0, _ = ans.wait_for("sending: ATV1", 30)
                _, t1, line = ans.wait_for(GOT, 60, start=i)
                ring_wait, _, _ = ans.wait_for(RING_WAIT, 60)
                hwm = status_kb(ans.pid, "VmHWM")
                peak[name] = hwm
                ans.proc.signal(signal.SIGTERM)
                rc = ans.wait(10)
                self.report(name, vmhwm_kb=hwm, flood_wait_s=t1 - t0, exit=rc)
                # The OK after the noise is still recognised, and so is every
                # answer after it.
                self.assertEqual(line, "got:1")
                got = [l for l in ans.lines()[:ring_wait] if GOT.match(l)]
                self.assertEqual(got, ["got:1"] * len(INIT))
                self.assertEqual(rc, 128 + signal.SIGTERM)
                self.assertEqual(ans.lines()[-2:], ["sending: ath", "got:1"])
                if not sanitized():
                    self.assertLess(hwm, 8 * 1024, "peak memory over 8 MB")
        if "100 KB random" in peak and "1 MB random" in peak:
            self.assertLess(peak["1 MB random"] - peak["100 KB random"], 256,
                            f"peak memory grows with the flood: {peak}")


if __name__ == "__main__":
    unittest.main()
