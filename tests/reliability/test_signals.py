"""Signals at each stage of a call, with the console on a pty. A stop signal
hangs the modem up ("ath" is its last command) and ends with 128 + n; a crash
dies by its signal; either way the console and the port get their settings
back exactly, the lock is let go and the recording so far is kept."""

import errno
import os
import select
import shutil
import signal
import threading
import time
import unittest

from rig.answer import Answer
from rig.case import Case
from rig.process import Proc
from rig.scripted import ScriptedModem
from rig.sim import Sim
from rig.tty import lock_free, raw_pty, tty_settings
from rig.voicedata import voice

SENTINEL = b"the message of the call before\n"
# Runs a program without core dumps, where prlimit is there: a crash test
# should not leave cores behind.
NO_CORE = ["prlimit", "--core=0", "--"] if shutil.which("prlimit") else []

# The four every service manager and terminal sends, in every phase.
STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]
# Every other signal whose default would end the program quietly: a stop too.
OTHER_STOPS = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
               signal.SIGIO, signal.SIGPWR, signal.SIGXCPU, signal.SIGPIPE, signal.SIGRTMIN,
               signal.SIGRTMAX]
# Faults of the program itself: nothing can be sent any more, but the
# settings are put back before it dies by the signal.
CRASHES = [signal.SIGSEGV, signal.SIGABRT]
OTHER_CRASHES = [signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS,
                 signal.SIGSTKFLT]

# Signals whose default action does not end a process.
HARMLESS = {signal.SIGCHLD, signal.SIGCONT, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN,
            signal.SIGTTOU, signal.SIGURG, signal.SIGWINCH}

# name, simulator options, the line after which the signal goes, the pause
# after it (short enough in the recording that the file's write-through has
# at most just begun: the last bytes only reach the disk if the stop writes
# them out).
PHASES = [
    ("ring wait", ["--ring", "never"], "waiting for ring... (or press any key)", 0.3),
    ("playback", [], "Playing file greet1.msg...", 0.5),
    ("recording", [], "Recording into file test.msg...  (press any key to stop)", 0.6),
]
RING_WAIT, PLAYBACK, RECORDING = PHASES


def sig_set(pid, field):
    """The signal numbers in a SigIgn/SigBlk/SigCgt line of /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {n + 1 for n in range(64) if mask >> n & 1}
    raise KeyError(field)


class Signals(Case):

    def start(self, phase):
        _, simargs, phase_line, pause = phase
        self.caller = voice(36000, 31)  # 10 s of voice
        # A long greeting only where the signal comes during its playback.
        self.greetings(g1=voice(36000 if phase is PLAYBACK else 720, 32))
        self.put("test.msg", SENTINEL)
        sim = Sim(self, "--ring-after", 0.2, "--caller",
                  self.put("caller.msg", self.caller, where=self.tmp), *simargs)
        port_before = tty_settings(sim.pty)
        prefix = NO_CORE
        ans = Answer(self, self.work, sim.pty, stdin="pty", prefix=prefix)
        console_before = ans.console_before
        at, _, _ = ans.wait_for(phase_line, 30)
        if phase is RECORDING:
            ans.wait_for("got:3", 10, start=at)  # the modem is streaming
        time.sleep(pause)
        # Sanity: both are in the program's settings now, so restoring them
        # is something that can fail.
        self.assertNotEqual(tty_settings(ans.console[0]), console_before)
        try:
            self.assertNotEqual(tty_settings(sim.pty), port_before)
        except OSError as e:
            # The program holds the port with TIOCEXCL, which only root may
            # open past: the modem's side, which saw the settings, tells.
            if e.errno != errno.EBUSY:
                raise
            self.assertTrue(any(w.startswith("port ") and "crtscts=1" in w
                                for _, w in sim.events()), sim.events_text())
        return sim, ans, console_before, port_before

    def check_restored(self, sim, ans, console_before, port_before):
        self.assertEqual(tty_settings(ans.console[0]), console_before, "console settings")
        self.assertEqual(tty_settings(sim.pty), port_before, "port settings")
        self.assertTrue(lock_free(sim.pty), "the port is still locked")

    def check_kept(self, phase):
        """The length of test.msg after a signal in phase."""
        with open(os.path.join(self.work, "test.msg"), "rb") as f:
            kept = f.read()
        if phase is RECORDING:
            self.assertPrefix(kept, b"\r\n" + self.caller, "test.msg")
            self.assertGreater(len(kept), 2, "the recording's buffer was not written out")
        else:
            self.assertEqual(kept, SENTINEL, "test.msg was touched before recording")
        return len(kept)

    def check_hung_up(self, sim, ans):
        """The modem left its voice mode, took "ath" last and is on-hook: the
        simulator ends by itself once the port is let go."""
        self.assertEqual(sim.finish(), 0)
        self.assertEqual(sim.commands()[-1], "ath", sim.commands()[-3:])
        events = [w.split()[0] for _, w in sim.events()]
        self.assertIn("hangup", events)
        self.assertNotIn("s30-hangup", events)
        self.assertEqual(ans.lines()[-2:], ["sending: ath", "got:1"])

    def stop(self, sig, phase):
        sim, ans, con, port = self.start(phase)
        ans.proc.signal(sig)
        rc = ans.wait(10)
        self.check_restored(sim, ans, con, port)
        kept = self.check_kept(phase)
        self.report(f"{sig.name} {phase[0]}", exit=rc, kept_bytes=kept)
        self.assertEqual(rc, 128 + sig)
        self.assertIn(f"Stopped by signal {int(sig)}: hanging up", ans.lines())
        self.check_hung_up(sim, ans)

    def test_stop_signals_hang_up(self):
        for sig in STOPS:
            for phase in PHASES:
                with self.subTest(f"{sig.name} during {phase[0]}"):
                    self.stop(sig, phase)
        for sig in OTHER_STOPS:
            with self.subTest(f"{sig.name} during recording"):
                self.stop(sig, RECORDING)

    def test_ctrl_c_and_ctrl_backslash_typed_on_the_console(self):
        for key, sig in ((b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT)):
            with self.subTest(sig.name):
                sim, ans, con, port = self.start(RECORDING)
                ans.type(key)
                rc = ans.wait(10)
                self.check_restored(sim, ans, con, port)
                kept = self.check_kept(RECORDING)
                self.report(f"typed {sig.name} recording", exit=rc, kept_bytes=kept)
                self.assertEqual(rc, 128 + sig)
                self.check_hung_up(sim, ans)

    def test_crash_signals(self):
        cases = [(s, p) for s in CRASHES for p in PHASES] + [(s, RECORDING) for s in OTHER_CRASHES]
        for sig, phase in cases:
            with self.subTest(f"{sig.name} during {phase[0]}"):
                sim, ans, con, port = self.start(phase)
                ans.proc.signal(sig)
                rc = ans.wait(10)
                kept = self.check_kept(phase)
                self.report(f"{sig.name} {phase[0]}", exit=rc, kept_bytes=kept)
                self.assertEqual(rc, -sig)
                self.check_restored(sim, ans, con, port)

    def test_what_was_received_is_kept(self):
        # The modem sends less than the file's buffer holds, then nothing:
        # whatever ends the program, every byte that came more than a quarter
        # of a second before is in test.msg.
        pieces = [voice(850, 60 + i) for i in range(4)]
        want = b"\r\n" + b"".join(pieces)
        self.assertLess(len(want), 4096)
        for sig in (signal.SIGTERM, signal.SIGSEGV, signal.SIGABRT, signal.SIGKILL):
            with self.subTest(sig.name):
                self.put("test.msg", SENTINEL)
                self.greetings()
                modem = ScriptedModem(rx=pieces, gap=0.05, ring_after=0.2).start(self)
                prefix = NO_CORE
                ans = Answer(self, self.work, modem.path, prefix=prefix)
                ans.wait_for("sending: AT#VRX", 30)
                time.sleep(0.05 * len(pieces) + 1.0)
                ans.proc.signal(sig)
                rc = ans.wait(10)
                with open(os.path.join(self.work, "test.msg"), "rb") as f:
                    kept = f.read()
                self.report(sig.name, exit=rc, kept_bytes=len(kept))
                self.assertIsNone(modem.error)
                self.assertEqual(len(kept), len(want))
                self.assertEqual(kept, want)
                if sig == signal.SIGTERM:
                    self.assertEqual(rc, 128 + sig)
                    self.assertEqual(modem.commands[-1], "ath")
                else:
                    self.assertEqual(rc, -sig)

    def chatter(self):
        """A modem that talks without end and never says anything known:
        no wait for its answer ever ends by itself. Returns the port."""
        master, slave = raw_pty()
        stop = threading.Event()

        os.set_blocking(master, False)

        def run():
            while not stop.is_set():
                readable, _, _ = select.select([master], [], [], 0.01)
                try:
                    if readable:
                        os.read(master, 4096)
                    os.write(master, b"noise " * 5)
                except BlockingIOError:
                    pass
                except OSError:
                    return
        thread = threading.Thread(target=run, daemon=True)
        thread.start()

        def close():
            stop.set()
            thread.join(5)
            os.close(master)
            os.close(slave)
        self.addCleanup(close)
        return os.ttyname(slave)

    def test_close_is_bounded(self):
        # The modem never answers "ath" (it never stops talking), so the close
        # gives up after its few seconds; a second signal ends it at once. The
        # settings are put back either way.
        for second in (False, True):
            with self.subTest("second signal" if second else "alone"):
                self.greetings()
                port = self.chatter()
                port_before = tty_settings(port)
                ans = Answer(self, self.work, port, stdin="pty")
                ans.wait_for("sending: AT", 30)
                time.sleep(0.3)
                ans.proc.signal(signal.SIGTERM)
                ans.wait_for("Stopped by signal 15: hanging up", 5)
                sent = time.monotonic()
                if second:
                    ans.proc.signal(signal.SIGINT)
                rc = ans.wait(20)
                took = time.monotonic() - sent
                self.report("second signal" if second else "alone", exit=rc, close_s=took)
                self.assertEqual(rc, 128 + signal.SIGTERM)
                self.assertEqual(tty_settings(ans.console[0]), ans.console_before)
                self.assertEqual(tty_settings(port), port_before)
                self.assertTrue(lock_free(port))
                self.assertEqual(ans.lines()[-1], "sending: ath")
                # Generous bounds: they tell the close's limit (5 s) from a
                # hang, and from the immediate end after a second signal.
                if second:
                    self.assertLess(took, 2.5)
                else:
                    self.assertGreater(took, 3)
                    self.assertLess(took, 15)

    def test_every_ending_signal_is_handled(self):
        # A runner that ignores or blocks signals (here: this test process)
        # must not pass that on to the programs it starts; and the program
        # handles every signal that would end it, so none can kill it with
        # the terminals left raw.
        old_usr1 = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGXFSZ])
        try:
            probe = Proc(self, ["sleep", "30"])
            sim = Sim(self, "--ring", "never")
            self.greetings()
            ans = Answer(self, self.work, sim.pty)
            ans.wait_for("waiting for ring... (or press any key)", 30)
        finally:
            signal.signal(signal.SIGUSR1, old_usr1)
            signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        self.assertEqual(sig_set(probe.pid, "SigIgn"), set(), "the runner's ignored signals leak")
        self.assertEqual(sig_set(probe.pid, "SigBlk"), set(), "the runner's blocked signals leak")
        self.assertEqual(sig_set(ans.pid, "SigBlk"), set())
        self.assertEqual(sig_set(ans.pid, "SigIgn"), {signal.SIGXFSZ})
        ending = set(range(1, signal.SIGRTMAX + 1)) - HARMLESS - {signal.SIGKILL, signal.SIGXFSZ}
        ending -= {32, 33}  # kept by the C library for its threads
        self.assertEqual(ending - sig_set(ans.pid, "SigCgt"), set(), "signals that still kill it")
        ans.proc.signal(signal.SIGTERM)
        self.assertEqual(ans.wait(10), 128 + signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
