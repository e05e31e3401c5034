"""The port cannot be had: missing, held by someone else, not a terminal, not
ours to open. The program must say so in one line with the right value, end
with status 1 at once, put nothing on the line and leave the holder alone."""

import fcntl
import os
import pty
import termios
import unittest

from rig.answer import PASSED_ON, Answer
from rig.call import CALL
from rig.case import Case
from rig.process import as_nobody, have_nonroot, spawn
from rig.programs import ANSWER
from rig.sim import Sim
from rig.tty import TIOCGEXCL, drain, lock_free, raw_pty, tty_settings

PROMPT_BOUND = 2.0  # generous: the refusal needs no waiting at all


def as_read(text):
    """A line as the helpers read the trace: its UTF-8 bytes taken as Latin-1."""
    return text.encode("utf-8").decode("latin-1")


class PortRefused(Case):
    LABELS = ("user",)

    # ---- how each case sets the port up: returns (COM3, peer master or None,
    #      a check that the holder is undisturbed or None)

    def missing(self):
        return os.path.join(self.tmp, "no-such-tty"), None, None

    def dangling_link(self):
        # A link left behind by a modem that has gone (USB unplugged).
        link = os.path.join(self.tmp, "ttyMODEM")
        os.symlink("/dev/ttyNOSUCH-reliability", link)
        return link, None, None

    def dev_null(self):
        return "/dev/null", None, None

    def regular_file(self):
        path = self.put("port.txt", b"old contents\n", where=self.tmp)

        def untouched():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"old contents\n", "the plain file was written to")
        return path, None, untouched

    def pty_pair(self):
        master, slave = raw_pty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        return master, slave, os.ttyname(slave)

    def check_holder_fd(self, master, holder, path, settings):
        # Its descriptor still carries data both ways ...
        os.write(holder, b"ping")
        self.assertEqual(drain(master), b"ping")
        os.write(master, b"pong")
        self.assertEqual(os.read(holder, 16), b"pong")
        # ... and the port's settings are what the holder left.
        self.assertEqual(tty_settings(path), settings)

    def flock_holder(self):
        master, slave, path = self.pty_pair()
        holder = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        settings = tty_settings(path)

        def undisturbed():
            self.check_holder_fd(master, holder, path, settings)
            self.assertFalse(lock_free(path), "the holder's flock was lost")
        return path, master, undisturbed

    def excl_holder(self):
        master, slave, path = self.pty_pair()
        os.chmod(path, 0o666)
        holder = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, holder)
        fcntl.ioctl(holder, termios.TIOCEXCL)
        settings = tty_settings(path)

        def undisturbed():
            self.check_holder_fd(master, holder, path, settings)
            excl = bytearray(4)
            fcntl.ioctl(holder, TIOCGEXCL, excl)
            self.assertEqual(int.from_bytes(excl, "little"), 1, "TIOCEXCL was cleared")
        return path, master, undisturbed

    def no_permission(self):
        master, slave, path = self.pty_pair()
        os.chown(path, 0, 0)
        os.chmod(path, 0o600)
        return path, master, None

    def directory(self):
        return self.tmp, None, None

    # COM3 is set in every case: the hint never says to set it.
    NO_DEVICE = ("no such device — COM3 names a device that is not there: is the modem plugged "
                 "in, and is that its name?")
    NOT_TERMINAL = "not a terminal (a plain file or a directory) — set COM3 to the modem's serial device"
    IN_USE = "in use by another program — is ModemManager (see the README's udev rule) or another answer holding it?"

    CASES = [
        # name, set-up, expected line, what the next line says after "COM3 is <path>: ",
        # needs a user other than root
        ("missing", missing, "Error #-3 in OpenComm", NO_DEVICE, False),
        ("dangling link", dangling_link, "Error #-3 in OpenComm", NO_DEVICE, False),
        ("/dev/null", dev_null, "Error #-5 in OpenComm", NOT_TERMINAL, False),
        ("regular file", regular_file, "Error #-5 in OpenComm", NOT_TERMINAL, False),
        ("directory", directory, "Error #-5 in OpenComm", NOT_TERMINAL, False),
        ("flock holder", flock_holder, "Error #-2 in OpenComm", IN_USE, False),
        ("TIOCEXCL holder", excl_holder, "Error #-2 in OpenComm", IN_USE, True),
        ("no permission", no_permission, "Error #-4 in OpenComm",
         "no permission to open it — add the user to the dialout group", True),
    ]

    def test_refusals(self):
        nonroot = have_nonroot()
        for name, setup, line, why, needs_user in self.CASES:
            with self.subTest(name):
                if needs_user and nonroot:
                    self.skipTest(f"{name}: {nonroot}")
                com3, master, undisturbed = setup(self)
                prefix = as_nobody() if needs_user else ()
                ans = Answer(self, self.work, com3, prefix=prefix)
                rc = ans.wait(10)
                took = ans.proc.ended - ans.proc.started
                self.report(name, exit=rc, seconds=took)
                self.assertEqual(ans.lines(), [line, as_read(f"COM3 is {com3}: {why}")])
                self.assertEqual(rc, 1)
                self.assertLess(took, PROMPT_BOUND)
                if master is not None:
                    self.assertEqual(drain(master), b"", "bytes went to a port that was refused")
                if undisturbed:
                    undisturbed()
                self.assertEqual(os.listdir(self.work), [], "files were made by a refused run")


class PortIsTheConsole(Case):
    """COM3 naming the program's own console (its controlling terminal, by
    /dev/tty or by the pty's own name): refused with its own value, and the
    console left as it was and unlocked."""

    def run_on_console(self, com3_of):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        path = os.ttyname(slave)
        before = tty_settings(slave)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "COM3": com3_of(path)}
        env.update((k, os.environ[k]) for k in PASSED_ON if k in os.environ)
        # Started as the rig starts every program (default signal dispositions),
        # with the pty made its controlling terminal.
        proc = spawn([ANSWER], preexec=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0), cwd=self.work,
                     env=env, stdin=slave, stdout=slave, stderr=slave)
        try:
            rc = proc.wait(10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        after = tty_settings(slave)
        free = lock_free(path)
        os.close(slave)
        out = drain(master).decode("utf-8", "replace").replace("\r", "").splitlines()
        return rc, out, before, after, free, env["COM3"]

    def test_the_console_is_refused(self):
        for name, com3_of in (("/dev/tty", lambda path: "/dev/tty"),
                              ("the console's own pty", lambda path: path)):
            with self.subTest(name):
                rc, out, before, after, free, com3 = self.run_on_console(com3_of)
                self.report(name, exit=rc)
                self.assertEqual(out, ["Error #-10 in OpenComm",
                                       f"COM3 is {com3}: that is this program's own console, not a modem "
                                       "— set COM3 to the modem's serial device"])
                self.assertEqual(rc, 1)
                self.assertEqual(after, before, "the console's settings were changed")
                self.assertTrue(free, "the console was left locked")
                self.assertEqual(os.listdir(self.work), [], "files were made by a refused run")


class PortBusyWithAnswer(Case):
    """A second answer on the port of a running one: refused, and the first
    completes its call as if nothing had happened."""

    LABELS = ("user",)

    def test_second_answer_is_refused(self):
        self.greetings()
        sim = Sim(self, "--speed", 10, "--ring-after", 20)
        first = Answer(self, self.work, sim.pty)
        first.wait_for("waiting for ring... (or press any key)", 30)
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        second = Answer(self, other, sim.pty)
        rc2 = second.wait(10)
        took = second.proc.ended - second.proc.started
        self.report("second answer", exit=rc2, seconds=took)
        self.assertEqual(second.lines(),
                         ["Error #-2 in OpenComm", as_read(f"COM3 is {sim.pty}: {PortRefused.IN_USE}")])
        self.assertEqual(rc2, 1)
        self.assertLess(took, PROMPT_BOUND)
        rc1 = first.wait(90)
        self.report("first answer", exit=rc1)
        self.assertEqual(rc1, 0)
        # Nothing from the second reached the modem: it saw one call's commands.
        self.assertEqual(sim.finish(), 0)
        self.assertEqual(sim.commands(), CALL)
        self.assertEqual(first.sent(), CALL)


if __name__ == "__main__":
    unittest.main()
