"""The base of the rig's test cases: a scratch directory per test, a time
bound for the whole test method, failure messages with the end of what the
program and the simulator said, figures printed into the test log."""

import os
import shutil
import signal
import sys
import tempfile
import threading
import unittest

from rig import programs
from rig.voicedata import voice


def scratch_dir(prefix):
    """A new temporary directory that other users may enter (a test may run
    the program as nobody), its real path."""
    path = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
    os.chmod(path, 0o755)
    return path


class Checks:
    """The rig's own assertions, for every kind of test case."""

    def assertPrefix(self, part, whole, what="the file"):
        if whole[:len(part)] != part:
            self.fail(f"{what}: {len(part)} bytes, not a prefix of the {len(whole)}-byte stream")

    def assertSubsequence(self, wanted, lines):
        it = iter(lines)
        for w in wanted:
            for line in it:
                if line == w:
                    break
            else:
                self.fail(f"{w!r} missing or out of order in the trace:\n" + "\n".join(lines))


class Case(Checks, unittest.TestCase):
    """Each test gets a temporary directory (self.tmp) with a working
    directory for the program (self.work) and an overall time bound. The
    Sims and Answers started with the test as their scope list themselves
    in self.sims and self.answers, for diagnosis()."""

    # A backstop for the whole test method (its table included); every wait
    # inside has its own, shorter bound.
    TIME_BOUND = 480
    TMP_PREFIX = "rig-"
    # The built programs the test runs (the names of the variables CTest
    # sets): a run without them is a broken set-up, not a reason to pass.
    PROGRAMS = ()

    def setUp(self):
        self.tmp = scratch_dir(self.TMP_PREFIX)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.sims = []
        self.answers = []

        def overdue(signum, frame):
            raise TimeoutError(f"test took longer than {self.TIME_BOUND} s")

        self._old_alarm = signal.signal(signal.SIGALRM, overdue)
        signal.alarm(self.TIME_BOUND)
        self.addCleanup(self._end_alarm)
        missing = programs.missing(*self.PROGRAMS) if self.PROGRAMS else []
        if missing:
            self.fail("%s not built (run through ctest, or set them)" % ", ".join(missing))

    def _end_alarm(self):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, self._old_alarm)

    def diagnosis(self, trace=True):
        """The end of the last trace and simulator log, for a failure message."""
        parts = []
        for a in self.answers[-1:] if trace else []:
            try:
                parts.append("answer's trace ends:\n  " + "\n  ".join(a.lines()[-15:]))
            except OSError:
                pass
        for s in self.sims[-1:]:
            events = s.events_text().splitlines()[-15:]
            parts.append("simulator's events end:\n  " + "\n  ".join(events))
        return "\n".join(parts)

    def put(self, name, data, where=None):
        path = os.path.join(where or self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def greetings(self, g1=None, g2=None, where=None):
        """Small greetings with doubled DLEs in them, in where (default:
        self.work); returns them."""
        g1 = voice(720, 1) if g1 is None else g1
        g2 = voice(360, 2) if g2 is None else g2
        self.put("greet1.msg", g1, where)
        self.put("greet2.msg", g2, where)
        return g1, g2

    def side_by_side(self, runs, check, timeout=300):
        """Each run's run() in a thread of its own, all at once (what they
        wait out is real time), then check(run) for each in a subtest of its
        name, after what its thread raised (its error), if anything. Start
        the simulators on the test's own thread, which outlives them."""
        threads = [threading.Thread(target=r.run, daemon=True) for r in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout)
        for r in runs:
            with self.subTest(r.name):
                if r.error is not None:
                    raise r.error
                check(r)

    def report(self, what, **figures):
        """Measured figures, printed so that they show in the test log."""
        text = ", ".join(f"{k}={v:.4f}" if isinstance(v, float) else f"{k}={v}"
                         for k, v in figures.items())
        print(f"\n  [figure] {self.id().rsplit('.', 1)[-1]} {what}: {text}", file=sys.stderr, flush=True)
