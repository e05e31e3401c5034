"""answerd left alone with what goes wrong on a machine nobody watches: two
stops in a row, a test.msg someone else put there, hooks that leave
processes behind, a reader of its output that goes away, control characters
in names and logs, and an answer that fails without a call.

Real programs throughout: answerd as a process running the built answer
against modemsim, or a stand-in answer (a small shell program) where a
status is needed that the real one gives only after a disk fault.
"""

import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import time
import unittest

from rig.answerd import ANSWERD, Rig, parse_inbox, wait_for
from rig.voicedata import message

START = r"^answerd: answering in "


def processes_with(marker, besides):
    """Pids but `besides` whose command line holds marker."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == besides:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


class StopsTest(Rig):
    """A stop is passed on to answer once: two Ctrl-C's during the second
    greeting still end with ath, and the log says the line was hung up; a
    hang-up that cannot finish (the modem takes no data) is told as given
    up."""

    def test_the_line_is_hung_up_or_the_log_says_it_was_given_up(self):
        caller, _ = self.caller("caller.msg", 36000, 1)   # 10 s, 1 s at the simulator's speed
        with open(os.path.join(self.box, "greet2.msg"), "wb") as f:
            f.write(message(72000, 2))    # 20 s of greeting, 2 s at the simulator's speed
        cases = [
            # case, the simulator's faults, stops sent, how the line ended, whether ath went out
            ("a stalled modem", ["--stall-at", "recording:2000", "--stall-for", "200"], 1,
             "answer gave up before the line was hung up (its hang-up outlasted its 5 s bound)", False),
            ("two stops", [], 2, "answer hung up the line after it was told to stop", True),
        ]
        for case, faults, stops, said, hung_up in cases:
            with self.subTest(case):
                sim = self.sim("--caller", caller, "--ring", "0", "--ring-after", "5", *faults)
                d = self.answerd("--max-pause", "0.3")
                if faults:
                    sim.wait_event("stall-start", 60)
                else:
                    wait_for("the second greeting", lambda: sim.events_text().count("connect-vtx") >= 2, 60)
                for _ in range(stops):
                    d.proc.send_signal(signal.SIGINT)
                    time.sleep(0.2)
                self.assertEqual(d.wait_exit(30), 0, d.text())
                [name] = self.messages_in_order()
                log = self.log_of(name)
                self.assertIn("\nanswerd: %s\n" % said, log)
                self.assertEqual(sim.commands()[-1] == "ath", hung_up, sim.commands()[-4:])
                self.assertIn("(cut short: answerd was stopped; %s)"
                              % ("the line was hung up" if hung_up else "answer gave up before hanging up"),
                              "\n".join(d.own()))
                sim.stop()
                for n in os.listdir(self.messages):
                    os.unlink(os.path.join(self.messages, n))


class OddTestMsgTest(Rig):
    """A test.msg that is not a regular file of answerd's own is moved aside
    to DIR/odd/, said in one line, never read or written through, so that
    the next call records."""

    LABELS = ("user",)

    def own_file(self):
        path = os.path.join(self.root, "owners-file")
        with open(path, "wb") as f:
            f.write(b"the owner's own file\n")
        return path

    def test_whatever_stands_at_test_msg_is_moved_aside_at_the_start(self):
        own = self.own_file()
        test_msg = os.path.join(self.box, "test.msg")

        def unreadable(path):
            with open(path, "wb") as f:
                f.write(b"\r\n" + message(3600, 5))
            os.chmod(path, 0)
            os.chown(self.box, pwd.getpwnam("nobody").pw_uid, -1)
            shutil.rmtree(self.messages)  # made by root in the cases before

        def others(path):
            with open(path, "wb") as f:
                f.write(b"\r\n" + message(3600, 5))
            os.chmod(path, 0o666)
            os.chown(path, 65534, -1)

        cases = [
            # case, how it is made, what answerd calls it, the user answerd runs as
            ("directory", os.mkdir, "a directory", None),
            ("FIFO", os.mkfifo, "a FIFO", None),
            ("link to a file", lambda p: os.symlink(own, p), "a symbolic link", None),
            ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "a symbolic link", None),
            ("dangling link", lambda p: os.symlink(os.path.join(self.root, "nothing"), p), "a symbolic link", None),
            ("hard link", lambda p: os.link(own, p), "a hard link (2 names)", None),
            ("another user's file", others, "a file of another user (uid 65534)", None),
            ("unreadable", unreadable, "unreadable (Permission denied)", "nobody"),
        ]
        odd = os.path.join(self.box, "odd")
        for case, make, what, user in cases:
            with self.subTest(case):
                if user:
                    self.need_nobody()
                elif case == "another user's file" and os.geteuid() != 0:
                    self.skipTest("giving a file to another user needs root")
                make(test_msg)
                before = os.lstat(test_msg)
                d = self.answerd("--max-pause", "30", user=user)
                d.wait_line(START, 30)
                line = d.wait_line("not a message", 10)[1]
                self.assertRegex(line, r"^answerd: %s is %s, not a message; moved aside to %s/test\.msg-[\dT-]+, "
                                 r"so that the next call records$" % (re.escape(test_msg), re.escape(what),
                                                                       re.escape(odd)))
                d.stop()
                self.assertEqual(d.proc.returncode, 0, d.text())
                self.assertFalse(os.path.lexists(test_msg))
                [aside] = os.listdir(odd)
                after = os.lstat(os.path.join(odd, aside))
                self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                with open(own, "rb") as f:
                    self.assertEqual(f.read(), b"the owner's own file\n")
                self.assertEqual([n for n in os.listdir(self.messages) if not n.startswith(".")], ["index.html"])
                path = os.path.join(odd, aside)
                os.rmdir(path) if stat.S_ISDIR(after.st_mode) else os.unlink(path)
                os.rmdir(odd)

    def test_a_directory_planted_before_a_call_costs_no_message(self):
        d = self.answerd("--max-pause", "0.3", "--calls", "1")
        d.wait_line(r"trying again", 30)    # serving, no modem yet
        os.mkdir(os.path.join(self.box, "test.msg"))
        caller, stream = self.caller("caller.msg", 3600, 3)
        self.sim("--caller", caller, "--ring", "0", "--ring-after", "5")
        self.assertEqual(d.wait_exit(90), 0, d.text())
        [name] = self.messages_in_order()
        self.assertEqual(self.read(name), b"\r\n" + stream)
        [aside] = os.listdir(os.path.join(self.box, "odd"))
        self.assertTrue(stat.S_ISDIR(os.lstat(os.path.join(self.box, "odd", aside)).st_mode))
        self.assertEqual(len([line for line in d.errors() if "moved aside" in line]), 1, d.errors())


class HookLeftoversTest(Rig):
    """What an --on-message command leaves running (in the background, in a
    session of its own, deaf to SIGTERM) ends at its bound, while answerd
    goes on serving."""

    def test_every_process_a_hook_started_is_gone_at_its_bound(self):
        marker = "answerd-hook-%d" % os.getpid()
        sleeper = "python3 -c 'import time; time.sleep(300)' %s" % marker
        deaf = ("python3 -c 'import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                "time.sleep(300)' %s" % marker)
        # In a session of its own, in the background, deaf to SIGTERM; the
        # command itself is done at once.
        command = ("setsid %s >/dev/null 2>&1 </dev/null & %s >/dev/null 2>&1 & %s >/dev/null 2>&1 & "
                   "sleep 0.5; exit 0" % (sleeper, sleeper, deaf))
        caller, _ = self.caller("caller.msg", 3600, 4)
        limit = 3.0
        d = self.answerd("--max-pause", "0.3", "--on-message", command, "--on-message-limit", str(limit))
        self.sim("--caller", caller, "--ring", "0", "--ring-after", "5")
        wait_for("the command's processes", lambda: len(processes_with(marker, besides=d.proc.pid)) >= 3, 90)
        started = time.monotonic()
        d.wait_line(r"^answerd: call at ", 90)
        took = time.monotonic() - started
        self.assertEqual(processes_with(marker, besides=d.proc.pid), [], "a hook's process outlived its bound")
        self.assertIsNone(d.proc.poll(), "answerd went on serving")
        # the bound, and the grace of SIGTERM for the deaf one
        self.assertLess(took, limit + 2.0 + 1.5)
        [name] = self.messages_in_order()
        self.assertIn("\nanswerd: --on-message command done\n", self.log_of(name))


class OutputTest(Rig):
    """answerd's own output: a reader that goes away costs nothing, and names
    and log text are shown with their control characters escaped."""

    def test_a_reader_that_goes_away_costs_nothing(self):
        caller, stream = self.caller("caller.msg", 3600, 6)
        r, w = os.pipe()
        os.close(r)
        self.sim("--caller", caller, "--ring", "0", "--ring-after", "5")
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", stdout=w)
        os.close(w)
        self.assertEqual(d.wait_exit(90), 0, "\n".join(d.errors()))
        self.assertFalse([line for line in d.errors() if "Error" in line or "Traceback" in line], d.errors())
        [name] = self.messages_in_order()
        self.assertEqual(self.read(name), b"\r\n" + stream)
        self.assertTrue(self.log_of(name).endswith("answerd: call finished\n"))
        # --list into a pager that quits at once
        for n in range(3):
            self.plant("2026-01-0%dT10-00-00" % (n + 1), "1")
        r, w = os.pipe()
        os.close(r)
        listing = subprocess.run([ANSWERD, "--list", self.box], stdout=w, stderr=subprocess.PIPE, timeout=30)
        os.close(w)
        self.assertEqual((listing.returncode, listing.stderr), (0, b""))

    def test_control_characters_are_shown_escaped(self):
        evil = "evil\x1b[2J\nanswerd: forged.msg"
        self.plant("2026-01-01T10-00-00", "1")
        with open(os.path.join(self.messages, evil), "wb") as f:
            f.write(message(3600, 1))
        with open(os.path.join(self.messages, "2026-01-01T10-00-00.log"), "ab") as f:
            f.write("answerd: caller: 555\x1b]0;owned\x07 \x9b31m\n".encode())   # C1 CSI as UTF-8
        os.mkfifo(os.path.join(self.messages, "fifo\x1b[31m.msg"))
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 0, r)
        out, err = r.stdout.decode(), r.stderr.decode()
        for text in (out, err):
            self.assertFalse([c for c in text if ord(c) < 0x20 and c != "\n" or 0x7f <= ord(c) <= 0x9f], text)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(any(line.endswith("evil\\x1b[2J\\x0aanswerd: forged.msg") for line in lines), lines)
        self.assertTrue(any("555\\x1b]0;owned\\x07 \\x9b31m" in line for line in lines), lines)
        self.assertEqual(err.splitlines(), ["answerd: %s/fifo\\x1b[31m.msg is a FIFO, not a message; left where it "
                                            "is, not listed" % self.messages])
        # The inbox, rebuilt by a delete
        self.plant("2026-01-02T10-00-00")
        subprocess.run([ANSWERD, "--delete", self.box, "2026-01-02T10-00-00"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30, check=True)
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertNotIn("\x1b", page)
        self.assertIn("evil\\x1b[2J\\x0aanswerd: forged.msg", page)
        self.assertIn("555\\x1b]0;owned\\x07 \\x9b31m", page)


class StatusTest(Rig):
    """What answer's exit says is what answerd does: an answer that refuses
    the options ends answerd with a line and status 2; one that ends without
    a call, or says the modem answers nothing, is run again after a pause
    that doubles; a write failure with a lost modem or a stop is filed as
    incomplete."""

    def stand_in_answer(self, script):
        """A stand-in answer that counts its runs in root/runs; $report is
        the record's path."""
        return self.stand_in("answer", 'echo run >> %s/runs\nreport=\nwhile [ $# -gt 0 ]; do '
                             '[ "$1" = --report ] && report=$2; shift; done\n%s' % (self.root, script))

    def runs(self):
        try:
            with open(os.path.join(self.root, "runs")) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def test_an_answer_that_refuses_the_options_ends_answerd(self):
        fake = self.stand_in_answer("echo 'answer: unknown option --modem' >&2\nexit 2\n")
        d = self.answerd("--max-pause", "0.3", env={"ANSWER": fake})
        self.assertEqual(d.wait_exit(30), 2, d.text())
        self.assertEqual(self.runs(), 1)
        self.assertRegex(d.errors()[-1], r"^answerd: %s refused the options answerd gives it \(--modem auto .*\): "
                         r"answer: unknown option --modem; stopping$" % fake)

    def test_a_run_without_a_call_waits_a_pause_that_doubles(self):
        for status, words in ((0, "answer ended without a call (status 0)"),
                              (6, "the modem answers nothing, not even after being brought back from a voice "
                                  "mode")):
            with self.subTest(status=status):
                if os.path.exists(os.path.join(self.root, "runs")):
                    os.unlink(os.path.join(self.root, "runs"))
                fake = self.stand_in_answer("echo 'sending: AT'\nexit %d\n" % status)
                d = self.answerd("--max-pause", "30", env={"ANSWER": fake})
                d.wait_line(r"trying again in 2 s$", 30)
                started = time.monotonic()
                d.wait_line(r"trying again in 4 s$", 30)
                self.assertGreaterEqual(time.monotonic() - started, 1.8)
                d.stop()
                self.assertLessEqual(self.runs(), 4)
                self.assertIn("answerd: %s (sending: AT); trying again in 1 s" % words, d.own())

    @staticmethod
    def summary(d, name):
        """answerd's line of the call, wherever the sound file's line stands
        (after it when the converter's tools are missing)."""
        return [l for l in d.own() if l.startswith("answerd: call at ") and name in l][-1]

    def test_a_record_cut_short_still_gives_the_caller_and_the_format(self):
        # What answer wrote on the way is the message's record: killed
        # outright in the recording, or unable to write its end (a full
        # disk: status 4, which answerd adds to the record).
        cases = [("kill -9 $$", None, ""), ("exit 4", "status=4", " (incomplete: ")]
        for end, added, summary in cases:
            with self.subTest(end):
                fake = self.stand_in_answer(
                    "printf 'status=\\nmodem=v253\\nformat=ulaw\\nrings=2\\ncaller_number=5557777\\n"
                    "caller_name=CUT\\ncomplete=no\\n' > \"$report\"\necho 'Got ring type 0'\n"
                    "head -c 8000 /dev/zero | tr '\\0' U > test.msg\n%s\n" % end)
                d = self.answerd("--calls", "1", env={"ANSWER": fake})
                self.assertEqual(d.wait_exit(30), 0, d.text())
                name = self.messages_in_order()[-1]
                self.assertIn("\nanswerd: answer's record of the call stops before its end (answer was killed?)",
                              self.log_of(name))
                self.assertIn("from 5557777 CUT: 1.0 s message, %s%s" % (name, summary), self.summary(d, name))
                with open(os.path.join(self.messages, name[:-4] + ".report")) as f:
                    self.assertEqual(f.read().splitlines()[-2:], ["complete=no", added] if added else
                                     ["caller_name=CUT", "complete=no"])
                r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=30)
                self.assertRegex(r.stdout.decode(), r"^\S+ \S+ +1\.0 s  5557777 CUT +stopped +%s\n" % re.escape(name))
                with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
                    entry = parse_inbox(f.read()).entries[0]
                self.assertEqual("incomplete" in entry["text"], bool(added), entry)
                time.sleep(1.1)   # the next call, in a second of its own

    def test_a_write_failure_with_a_lost_modem_or_a_stop_is_incomplete(self):
        part = b"\r\n" + message(2000, 42)
        with open(os.path.join(self.root, "part.msg"), "wb") as f:
            f.write(part)
        for status, words in ((3, "status 3"), (143, "status 143")):
            with self.subTest(status=status):
                fake = self.stand_in_answer(
                    "echo 'Got ring type 0'\ncp %s test.msg\nprintf 'status=%d\\nmessage_kept=incomplete\\n' "
                    "> \"$report\"\nexit %d\n" % (os.path.join(self.root, "part.msg"), status, status))
                d = self.answerd("--calls", "1", env={"ANSWER": fake})
                self.assertEqual(d.wait_exit(30), 0, d.text())
                name = self.messages_in_order()[-1]
                self.assertEqual(self.read(name), part)
                self.assertIn("\nanswerd: the message is incomplete: answer could not write all of it (%s); "
                              "what it wrote is kept\n" % words, self.log_of(name))
                self.assertIn("(incomplete: answer could not write the whole message)", self.summary(d, name))
                self.assertNotIn("unknown format", d.text())   # a record with no format converts as Rockwell
                time.sleep(1.1)   # the next call, in a second of its own


if __name__ == "__main__":
    unittest.main()
