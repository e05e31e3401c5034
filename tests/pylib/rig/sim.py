"""modemsim, the simulated modem, as a process, and its logs.

Its logs go to a directory of its own: commands.log (each command line it
took), events.log ("<seconds since start> <event> ..." per line), play-N.raw
(the data of the Nth playback, undoubled) and sim.out (what it printed; the
first line names its pty). After "ath" it stays until the program has let go
of the port, then ends by itself.

modemsim asks to be sent SIGTERM when the thread that started it ends, so
start it from the thread that lives longest (a test's own, not a helper's).
"""

import os
import subprocess
import tempfile
import threading
import time

from rig import programs
from rig.process import Proc, cpu_seconds


class Sim:
    """modemsim with args (converted with str), run in its log directory.
    where: the directory that gets the log directory (default: scope.tmp);
    link: a symlink to its pty that it creates and removes (COM3 may then
    name the link)."""

    def __init__(self, scope, *args, where=None, link=None, timeout=120, up_within=15.0,
                 exe=None):
        self.scope = scope
        self.logdir = tempfile.mkdtemp(prefix="simlog-", dir=where or scope.tmp)
        self.out_path = os.path.join(self.logdir, "sim.out")
        self.link = link
        argv = [exe or programs.MODEMSIM, "--log", self.logdir, "--timeout", str(timeout)]
        if link:
            argv += ["--link", link]
        argv += [str(a) for a in args]
        with open(self.out_path, "wb") as out:
            self.proc = Proc(scope, argv, cwd=self.logdir, stdout=out, stderr=out,
                             stdin=subprocess.DEVNULL)
        self.pty = self._wait_up(up_within)
        if hasattr(scope, "sims"):
            scope.sims.append(self)
        # The moment the simulator's process ended, stamped by a thread that
        # waits for it (the modem's hang-up is its last act).
        self.exited_at = None
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _wait_up(self, within):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            with open(self.out_path, "rb") as f:
                first = f.readline()
            if first.startswith(b"pty: /dev/") and first.endswith(b"\n") and (
                    not self.link or os.path.islink(self.link)):
                return first[5:].strip().decode()
            if not self.proc.alive():
                break
            time.sleep(0.01)
        self.proc.kill()
        raise AssertionError("modemsim did not come up: " + self.output())

    def _watch(self):
        # waitid with WNOWAIT wakes the moment the process ends without
        # reaping it, so the stamp does not depend on anyone polling.
        try:
            os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            pass
        self.exited_at = time.monotonic()

    @property
    def pid(self):
        return self.proc.pid

    def finish(self, timeout=30):
        """Waits for the simulator to end by itself (it does after "ath") so
        that its logs are complete, and returns its exit status."""
        try:
            rc = self.proc.wait(timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; its events end:\n{self.events_text()[-2000:]}") from None
        self._watcher.join(5)
        return rc

    def stop(self):
        """SIGTERM first: modemsim then removes its symlink, which a later
        program must not find pointing at a pty that is gone."""
        self.proc.terminate()

    def cpu(self):
        try:
            return cpu_seconds(self.proc.pid)
        except (OSError, ValueError):
            return None

    # -- its logs
    def path(self, name):
        return os.path.join(self.logdir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def text(self, name):
        """A log as text, "" while it does not exist."""
        try:
            return self.read(name).decode("latin-1")
        except FileNotFoundError:
            return ""

    def output(self):
        return self.text("sim.out")

    def commands(self):
        return self.text("commands.log").splitlines()

    def events_text(self):
        return self.text("events.log")

    def events(self):
        """(seconds since its start, the event and its details) per line."""
        out = []
        for line in self.events_text().splitlines():
            t, _, what = line.partition(" ")
            try:
                out.append((float(t), what))
            except ValueError:
                pass  # a line still being written
        return out

    def wait_event(self, prefix, timeout):
        """(time, text) of the first event that starts with prefix (a str or
        a tuple of them); times count from the simulator's start."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, what in self.events():
                if what.startswith(prefix):
                    return t, what
            time.sleep(0.02)
        raise AssertionError(f"the simulator logged no {prefix!r} within {timeout} s; its events:\n"
                             + self.events_text()[-2000:])

    def playbacks(self):
        """The data of each playback, in order."""
        names = [n for n in os.listdir(self.logdir) if n.startswith("play-") and n.endswith(".raw")]
        return [self.read(n) for n in sorted(names, key=lambda n: int(n[5:-4]))]
