"""The rig itself: what it gives the programs it starts."""

import signal
import subprocess
import threading
import unittest

from rig.process import Cleanups, Proc

# Ignored by a runner started in the background (SIGINT, SIGQUIT), by nohup
# (SIGHUP), by Python itself (SIGPIPE, SIGXFSZ), and one a runner may block.
IGNORED = [signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGUSR1]
BLOCKED = [signal.SIGTERM, signal.SIGALRM]


def child_signal_masks():
    """SigIgn and SigBlk of a program the rig starts, as numbers."""
    scope = Cleanups()
    try:
        proc = Proc(scope, ["grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"], stdout=subprocess.PIPE)
        out = proc.popen.stdout.read().decode()
        proc.wait(10)
    finally:
        scope.close()
    return {k: int(v, 16) for k, v in (line.split(":\t") for line in out.splitlines())}


class DefaultSignals(unittest.TestCase):

    def setUp(self):
        for sig in IGNORED:
            self.addCleanup(signal.signal, sig, signal.signal(sig, signal.SIG_IGN))

    def test_what_the_runner_ignored_or_blocked_does_not_reach_the_program(self):
        def from_thread(box):
            signal.pthread_sigmask(signal.SIG_BLOCK, BLOCKED)
            box.append(child_signal_masks())

        for where in ("main thread", "helper thread"):
            with self.subTest(where):
                box = []
                if where == "main thread":
                    old = signal.pthread_sigmask(signal.SIG_BLOCK, BLOCKED)
                    self.addCleanup(signal.pthread_sigmask, signal.SIG_SETMASK, old)
                    from_thread(box)
                else:
                    t = threading.Thread(target=from_thread, args=(box,))
                    t.start()
                    t.join(20)
                self.assertEqual(box, [{"SigIgn": 0, "SigBlk": 0}])


if __name__ == "__main__":
    unittest.main()
