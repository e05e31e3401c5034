"""The real answering machine as a process, its console on a pty, pipes,
/dev/null, a closed descriptor or a file."""

import fcntl
import os
import pty
import subprocess
import tempfile
import termios

from rig import programs
from rig.process import Lines, Proc

# What the program is given of the runner's environment: the sanitizers'
# settings, so that a sanitized build reports as the run asks.
PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


class Answer:
    """`answer` with args, in cwd, COM3 set to com3 (None: unset).

    stdin:  "devnull", "pipe" (self.keys is the writer), "closed" (descriptor 0
            closed in the child), or "pty" (console on a pty, which is also its
            controlling terminal, with stdout and stderr on the same pty).
    stdout: "pipe", "file" (read with lines() after the end) or "pty" (only
            with stdin "pty"). stderr goes with stdout: the trace is all of it.
    prefix: argv put in front (setpriv, prlimit, a wrapper).
    env:    more environment; the rest is PATH and LC_ALL=C.
    read:   False leaves a stdout pipe unread, for a caller that polls it
            itself (self.proc.popen.stdout).
    scope:  a TestCase or Cleanups; kills the program at the end. Its
            diagnosis(), if it has one, goes into failure messages.
    """

    def __init__(self, scope, cwd, com3, stdin="devnull", stdout="pipe", prefix=(), env=None,
                 args=(), exe=None, read=True):
        self.cwd = cwd
        self.scope = scope
        self.keys = None
        self.console = None  # (master, None) of the console pty
        self.console_before = None  # its settings before the program started
        self.out = None
        self.out_path = None
        environ = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        environ.update((k, os.environ[k]) for k in PASSED_ON if k in os.environ)
        if com3 is not None:
            environ["COM3"] = com3
        if env:
            environ.update(env)
        kw = {"cwd": cwd, "env": environ, "stderr": subprocess.STDOUT}
        preexec = None
        slave = None
        out_file = None
        if stdin == "pty":
            master, slave = pty.openpty()
            self.console = (master, None)
            # Taken before the program starts: it changes them at once.
            self.console_before = termios.tcgetattr(slave)
            scope.addCleanup(self._close_console)
            kw.update(stdin=slave, stdout=slave, stderr=slave)

            def preexec():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        else:
            if stdin == "devnull":
                kw["stdin"] = subprocess.DEVNULL
            elif stdin == "pipe":
                kw["stdin"] = subprocess.PIPE
            elif stdin == "closed":
                kw["stdin"] = subprocess.DEVNULL

                def preexec():
                    os.close(0)
            else:
                raise ValueError(stdin)
            if stdout == "pipe":
                kw["stdout"] = subprocess.PIPE
            elif stdout == "file":
                fd, self.out_path = tempfile.mkstemp(prefix="trace-", suffix=".txt",
                                                     dir=getattr(scope, "tmp", None))
                out_file = os.fdopen(fd, "wb")
                kw["stdout"] = out_file
            else:
                raise ValueError(stdout)
        try:
            self.proc = Proc(scope, list(prefix) + [exe or programs.ANSWER] + list(args),
                             preexec=preexec, **kw)
        finally:
            if out_file:
                out_file.close()
            if slave is not None:
                os.close(slave)  # the master then reads EIO once the program is gone
        if hasattr(scope, "answers"):
            scope.answers.append(self)
        if stdin == "pipe":
            self.keys = self.proc.popen.stdin
        if self.console:
            self.out = Lines(self.console[0])
        elif stdout == "pipe" and read:
            self.out = Lines(self.proc.popen.stdout.fileno())
            self.proc.readers.append(self.out)

    def _close_console(self):
        # The program first, so that closing the pty cannot hang it up instead.
        self.proc.kill()
        if self.console and self.console[0] is not None:
            if self.out:
                self.out.wait_closed(2)
            try:
                os.close(self.console[0])
            except OSError:
                pass
            self.console = None

    def _diagnosis(self, trace=True):
        d = getattr(self.scope, "diagnosis", None)
        return "\n" + d(trace=trace) if d else ""

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        """The exit status (-n: killed by signal n), within timeout seconds."""
        try:
            rc = self.proc.wait(timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}{self._diagnosis()}") from None
        if self.out:
            self.out.wait_closed(5)
        return rc

    def lines(self):
        """The trace so far (all of it, once the program has ended)."""
        if self.out_path:
            with open(self.out_path, "rb") as f:
                return [l.rstrip("\r") for l in f.read().decode("latin-1").splitlines()]
        return self.out.lines()

    def wait_for(self, match, timeout, start=0):
        """(index, time, line) of the first line from index start on that
        equals match (a str) or matches it (a compiled regex)."""
        try:
            return self.out.wait_for(match, timeout, start)
        except AssertionError as e:
            raise AssertionError(f"{e}{self._diagnosis(trace=False)}") from None

    def sent(self):
        """The commands of the trace's "sending:" lines."""
        return [l[len("sending: "):] for l in self.lines() if l.startswith("sending: ")]

    def type(self, data):
        """Keys on the console pty, or bytes down the stdin pipe."""
        if self.console:
            os.write(self.console[0], data)
        elif self.keys:
            self.keys.write(data)
            self.keys.flush()
        else:
            raise AssertionError("no console to type on")
