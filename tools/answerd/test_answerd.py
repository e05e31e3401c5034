"""answerd against the real answering machine and the simulated modem.

Each test runs answerd as a process on a scratch directory, with COM3 naming
a symlink that modemsim creates (and removes when it exits). A modem that is
"unplugged" is a simulator that has exited or not started yet; "plugging it
back in" starts a new one on the same symlink. What is checked is what a
user gets: the files in messages/, answerd's own output, its exit status,
`answerd --list` and the inbox page (parsed, and loaded in headless Chromium).

Every wait is bounded; tearDown kills whatever is left and fails the test if
any process of the run (answer, answerd, modemsim) outlived it.
"""

import fcntl
import os
import pwd
import stat
import re
import shutil
import signal
import subprocess
import time
import unittest
import wave

from answer_service import formats_table
from rig import browser
from rig.answerd import (ANSWER, ANSWERD, Answerd, Rig, local_file, parse_inbox, processes_under,
                         pvftools_missing, stem_seconds, wait_for)
from rig.framing import played
from rig.case import scratch_dir
from rig.process import run
from rig.spool import put_message
from rig.voicedata import message

HERE = os.path.dirname(os.path.abspath(__file__))


class ThreeCallsTest(Rig):
    """Three calls in a row, each from a different caller, a simulator per
    call. The inbox directory's name and one caller's key ('&') need HTML
    escaping; a message dropped in by hand has a name that needs URL quoting."""

    LABELS = ("user",)

    BOX_NAME = 'in "box" <b>&amp;'
    CALLERS = [(5400, "5"), (9000, "#"), (12600, "&")]   # 1.5, 2.5, 3.5 s of data
    FOREIGN = 'old memo #1 ?&<x>.msg'
    FOREIGN2 = os.fsdecode(b"caf\xe9 <i>.msg")   # not UTF-8
    FOREIGN2_SHOWN = "caf\ufffd <i>.msg"

    @classmethod
    def setUpClass(cls):
        cls.make_rig(cls)
        try:
            cls.run_calls()
        except BaseException:
            cls.clean_rig(cls)
            raise

    @classmethod
    def run_calls(cls):
        os.mkdir(cls.messages)
        with open(os.path.join(cls.messages, cls.FOREIGN), "wb") as f:
            f.write(message(3600, 9))
        os.utime(os.path.join(cls.messages, cls.FOREIGN), (978307200, 978307200))  # 2001-01-01
        with open(os.path.join(cls.messages, cls.FOREIGN2), "wb") as f:
            f.write(message(1800, 10))
        os.utime(os.path.join(cls.messages, cls.FOREIGN2), (946684800, 946684800))  # 2000-01-01
        cls.streams = []
        d = Answerd(cls.root, cls.box, cls.link, ["-v", "--max-pause", "0.3", "--calls", "3"])
        cls.daemons.append(d)
        for i, (n, key) in enumerate(cls.CALLERS):
            stream = message(n, 100 + i)
            path = os.path.join(cls.root, "caller%d.msg" % i)
            with open(path, "wb") as f:
                f.write(stream)
            s = cls.start_sim(cls, "--caller", path, "--key", key, "--ring", "0", "--ring-after", "5")
            assert s.finish(90) == 0, s.events_text()
            cls.streams.append(stream)
        cls.status = d.wait_exit(60)
        cls.output = d.own()
        # When answerd saw each ring, on the wall clock that names the files.
        offset = time.time() - time.monotonic()
        cls.rings = [t + offset for t, _, line in d.lines if line.startswith("Got ring type ")]

    @classmethod
    def tearDownClass(cls):
        left = cls.clean_rig(cls)
        assert not left, "processes outlived the test: %r" % left

    def setUp(self):
        pass

    def tearDown(self):
        pass

    def test_each_call_keeps_its_callers_message_in_order(self):
        self.assertEqual(self.status, 0, "\n".join(self.output))
        names = self.messages_in_order()
        self.assertEqual(len(names), 3, names)
        self.assertEqual(len(self.rings), 3)
        for name, stream, ring, (_, key) in zip(names, self.streams, self.rings, self.CALLERS):
            self.assertEqual(self.read(name), b"\r\n" + stream, name)
            # named after the call's start (its ring), not a later moment
            self.assertLessEqual(abs(stem_seconds(name) - int(ring)), 1, (name, time.ctime(ring)))
            log = self.log_of(name)
            for line in ("Got ring type 0", "User pressed: %s" % key,
                         "Stopped recording because we got a: %d" % ord(key), "sending: ath",
                         "answerd: message kept as %s" % name):
                self.assertIn("\n" + line, log, name)
        self.assertFalse(os.path.exists(os.path.join(self.box, "test.msg")))
        calls = [line for line in self.output if " call at " in line]
        self.assertEqual(len(calls), 3, self.output)
        for line, name, (_, key) in zip(calls, names, self.CALLERS):
            self.assertIn(name, line)
            self.assertIn("key %s" % key, line)

    def test_sound_files_hold_the_whole_message(self):
        if pvftools_missing():
            self.skipTest(pvftools_missing())
        for name, stream in zip(self.messages_in_order(), self.streams):
            with wave.open(os.path.join(self.messages, name[:-4] + ".wav")) as w:
                self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (7200, 1, 2))
                # two 4-bit samples per data byte; CR LF included
                self.assertEqual(w.getnframes(), 2 * (len(played(stream)) + 2))

    def test_list_is_newest_first_with_length_and_key(self):
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        lines = r.stdout.decode("utf-8").splitlines()
        names = self.messages_in_order()[::-1] + [self.FOREIGN, self.FOREIGN2_SHOWN]
        want = [("3.5", "caller's key &"), ("2.5", "caller's key #"), ("1.5", "caller's key 5"),
                ("1.0", None), ("0.5", None)]
        self.assertEqual(len(lines), 5, lines)
        for line, name, (secs, reason) in zip(lines, names, want):
            m = re.match(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) +([\d.]+) s  (\S+) +(caller's key .|-) +(.*)$",
                         line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group(5), name)
            self.assertEqual(m.group(2), secs, line)
            self.assertEqual(m.group(3), "unknown" if reason else "-", line)  # no caller ID here
            self.assertEqual(m.group(4), reason or "-", line)
        self.assertTrue(lines[-2].startswith("2001-01-01 "), lines[-2])  # a foreign file's own time

    def check_inbox(self, page, what):
        self.assertEqual(page.title.strip(), "Messages on " + self.BOX_NAME, what)
        self.assertEqual(page.heading.strip(), "Messages on " + self.BOX_NAME, what)
        self.assertNotIn("b", page.tags, what)
        self.assertNotIn("x", page.tags, what)
        self.assertNotIn("i", page.tags, what)
        names = self.messages_in_order()[::-1] + [self.FOREIGN, self.FOREIGN2]
        self.assertEqual(len(page.entries), 5, what)
        keys = ["&", "#", "5", None, None]
        for entry, name, key in zip(page.entries, names, keys):
            self.assertIn(self.FOREIGN2_SHOWN if name == self.FOREIGN2 else name, entry["text"], what)
            self.assertEqual([local_file(self.messages, h) for h in entry["links"]][:1],
                             [os.path.join(self.messages, name)], what)
            if key:
                self.assertIn("key " + key, entry["text"], what)
            if key and pvftools_missing():  # no sound files: no players
                self.assertEqual(entry["audio"], [], what)
                self.assertIn("No sound file", entry["text"], what)
            elif key:
                self.assertEqual(len(entry["audio"]), 1, what)
                wav = local_file(self.messages, entry["audio"][0])
                self.assertEqual(wav, os.path.join(self.messages, name[:-4] + ".wav"), what)
                self.assertTrue(os.path.isfile(wav), wav)
            for ref in entry["links"] + entry["audio"]:
                self.assertTrue(os.path.isfile(local_file(self.messages, ref)), (what, ref))

    def test_inbox_page_lists_every_message_newest_first(self):
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            self.check_inbox(parse_inbox(f.read()), "index.html")

    def test_inbox_page_in_headless_chromium(self):
        if not browser.binary():
            self.skipTest(browser.MISSING)
        dom = browser.dump_dom(os.path.join(self.messages, "index.html"), self.root)
        self.check_inbox(parse_inbox(dom), "chromium's DOM")


class StopTest(Rig):
    """SIGTERM to answerd: whatever it is doing, it stops (exit 0) and keeps
    what the call recorded so far."""

    def test_sigterm_during_a_recording_keeps_the_part_recorded(self):
        path, stream = self.caller("long.msg", 200000, 7)   # 5.5 s at --speed 10
        sim = self.sim("--caller", path, "--ring", "0", "--ring-after", "5")
        d = self.answerd("--max-pause", "0.3")
        test_msg = os.path.join(self.box, "test.msg")
        wait_for("20 KB recorded", lambda: os.path.isfile(test_msg) and os.path.getsize(test_msg) >= 20000, 60)
        before = os.path.getsize(test_msg)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(30), 0, d.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), 1, names)
        kept = self.read(names[0])
        self.assertPrefix(kept, b"\r\n" + stream, names[0])
        self.assertGreaterEqual(len(kept), before)
        self.assertLess(len(kept), len(stream))
        log = self.log_of(names[0])
        self.assertIn("\nanswerd: answer exited with status 143\n", log)
        self.assertIn("\nanswerd: answerd was stopped (signal 15)", log)
        self.assertTrue(log.endswith("answerd: call finished\n"), log[-300:])
        self.assertFalse(os.path.exists(test_msg))
        self.assertIn("cut short", "\n".join(d.own()))
        # answerd stopped: it did not start another answer on the modem
        self.assertEqual(sim.commands().count("AT+FCLASS=?"), 1, sim.commands())
        self.assertEqual(sim.commands()[-1], "ath")

    def test_sigterm_while_waiting_for_a_ring_or_in_a_pause(self):
        for case, sim_args, wait_pattern in (
                ("ring wait", ["--ring", "never"], r"^waiting for ring"),
                # no modem at all: answerd is in its retry pause
                ("pause", None, r"trying again in 4 s$")):
            with self.subTest(case):
                if sim_args is not None:
                    self.sim(*sim_args)
                d = self.answerd("-v", "--max-pause", "30")
                d.wait_line(wait_pattern, 30)
                signalled = time.monotonic()
                d.proc.send_signal(signal.SIGTERM)
                self.assertEqual(d.wait_exit(30), 0, d.text())
                if case == "pause":
                    # it did not sit out the 4 s pause nor try the port again
                    self.assertLess(time.monotonic() - signalled, 3.5)
                    self.assertEqual(d.text().splitlines().count("Error #-3 in OpenComm"), 3, d.text())
                self.assertEqual(d.own()[-1], "answerd: stopped by signal 15")
                self.assertEqual([n for n in os.listdir(self.messages) if not n.startswith(".")], ["index.html"])
                for s in self.sims:
                    s.stop()


class KilledTest(Rig):
    def test_message_of_a_killed_answerd_is_kept_at_the_next_start(self):
        """SIGKILL leaves answerd no chance to keep the message; answer is
        stopped with it (it is told when its parent dies) and closes
        test.msg, which the next answerd files under the interrupted call."""
        path, stream = self.caller("long.msg", 200000, 8)
        first = self.sim("--caller", path, "--ring", "2", "--ring-after", "5")
        d = self.answerd("--max-pause", "0.3")
        test_msg = os.path.join(self.box, "test.msg")
        wait_for("recording", lambda: os.path.isfile(test_msg) and os.path.getsize(test_msg) >= 10000, 60)
        os.kill(d.proc.pid, signal.SIGKILL)
        d.wait_exit(10)
        # answer is told at once (it would otherwise go on recording, and
        # in a ring wait hold the port for good)
        wait_for("answer to go", lambda: not processes_under(self.box), 20)
        first.stop()
        cut = [n for n in os.listdir(self.messages) if n.endswith(".log")]
        self.assertEqual(len(cut), 1, cut)
        self.assertFalse([n for n in os.listdir(self.messages) if n.endswith(".msg")])

        path2, stream2 = self.caller("second.msg", 3600, 9)
        self.sim("--caller", path2, "--key", "9", "--ring", "0", "--ring-after", "5")
        d2 = self.answerd("--max-pause", "0.3", "--calls", "1")
        self.assertEqual(d2.wait_exit(90), 0, d2.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), 2, names)
        self.assertEqual(names[0][:-4] + ".log", cut[0])   # the interrupted call's own name
        self.assertPrefix(self.read(names[0]), b"\r\n" + stream, names[0])
        self.assertGreaterEqual(len(self.read(names[0])), 10000)
        self.assertLess(len(self.read(names[0])), len(stream) // 2)
        log = self.log_of(names[0])
        self.assertIn("Got ring type 2", log)
        self.assertIn("settled at the next start", log)
        self.assertTrue(log.endswith("answerd: call finished\n"), log[-300:])
        if not pvftools_missing():
            self.assertTrue(os.path.isfile(os.path.join(self.messages, names[0][:-4] + ".wav")))
        self.assertEqual(self.read(names[1]), b"\r\n" + stream2)
        self.assertIn("kept a message left from an earlier run: " + names[0], "\n".join(d2.own()))


class ModemAwayTest(Rig):
    def test_modem_absent_gone_and_back_needs_no_hand(self):
        """No modem when answerd starts, a modem that goes away during the
        greeting and during the recording, and one unplugged between two
        calls: answerd tries again with a doubling pause (capped by
        --max-pause), starts it over after a good call, and keeps every
        message, the cut-off one too."""
        d = self.answerd("--max-pause", "2", "--calls", "4")
        d.wait_line(r"trying again in", 30, count=3)

        # A: the modem goes away while the greeting plays: a call, no recording.
        a = self.sim("--ring", "0", "--ring-after", "5", "--hangup-at", "playback:500")
        a.finish(90)
        d.wait_line(r" call at .*: no recording \(the modem went away during the call\)$", 60)
        # B: it goes away in the middle of the caller's message.
        path_b, stream_b = self.caller("b.msg", 20000, 21)
        b = self.sim("--caller", path_b, "--ring", "0", "--ring-after", "5", "--hangup-at", "recording:6000")
        b.finish(90)
        d.wait_line(r" call at .*: .* message.*\(the modem went away during the call\)$", 60)
        # C and D: good calls, the modem unplugged between them. D comes
        # only once answerd has found C's modem gone.
        streams = []
        for variant, key in ((31, "1"), (32, "2")):
            if variant == 32:
                d.wait_line(r" call at ", 30, count=3)
                wait_for("a failed try after C", lambda: any(
                    "trying again" in x for x in d.own()[[i for i, y in enumerate(d.own()) if " call at " in y][2]:]),
                    30)
            path, stream = self.caller("c%d.msg" % variant, 4000, variant)
            streams.append(stream)
            sim = self.sim("--caller", path, "--key", key, "--ring", "0", "--ring-after", "5")
            self.assertEqual(sim.finish(90), 0)
        self.assertEqual(d.wait_exit(60), 0, d.text())

        own = d.own()
        pauses = [float(m.group(1)) for m in (re.search(r"trying again in ([\d.]+) s$", x) for x in own) if m]
        self.assertEqual(pauses[:3], [1, 2, 2], own)
        reasons = [x for x in own if "trying again" in x]
        self.assertIn("the port could not be opened (Error #-3 in OpenComm; COM3 is ", reasons[0])
        self.assertIn(": no such device ", reasons[0])
        self.assertTrue(reasons[0].endswith("is that its name?); trying again in 1 s"),
                        reasons[0])
        self.assertTrue(any(x.startswith("answerd: the modem went away (The modem has gone away")
                            for x in reasons), own)
        # after C's good call the pause starts again from 1 s
        c_line = [i for i, x in enumerate(own) if " call at " in x][2]
        after_c = [x for x in own[c_line:] if "trying again" in x]
        self.assertTrue(after_c and after_c[0].endswith("trying again in 1 s"), own[c_line:])

        logs = sorted(n for n in os.listdir(self.messages) if n.endswith(".log"))
        self.assertEqual(len(logs), 4, logs)
        self.assertIn("answerd: no recording in this call", self.read(logs[0]).decode("latin-1"))
        names = self.messages_in_order()
        self.assertEqual([n[:-4] for n in names], [n[:-4] for n in logs[1:]])
        partial = self.read(names[0])
        self.assertPrefix(partial, b"\r\n" + stream_b, names[0])
        self.assertTrue(1000 < len(partial) < len(stream_b), len(partial))
        self.assertIn("answerd: answer exited with status 3", self.log_of(names[0]))
        for name, stream in zip(names[1:], streams):
            self.assertEqual(self.read(name), b"\r\n" + stream, name)
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = parse_inbox(f.read())
        self.assertEqual([local_file(self.messages, e["links"][0]) for e in page.entries],
                         [os.path.join(self.messages, n) for n in names[::-1]])


class OneCallTest(Rig):
    """Single calls whose recording cannot be filed the plain way."""

    def test_names_taken_empty_recording_no_converter(self):
        cases = [
            # Every second around the call already has a message (made by
            # hand, no log): the new one gets its own name, nothing is
            # overwritten; the converter fails, so the .msg stays alone.
            ("taken names, converter fails", ["--key", "3"], {"ANSWER_CONVERT": "/bin/false"}, True),
            # The caller presses a key at once: test.msg holds only the CR LF.
            ("empty recording", ["--key", "4", "--key-after", "0"], {}, False),
        ]
        for case, sim_args, env, decoys in cases:
            with self.subTest(case):
                shutil.rmtree(self.messages, ignore_errors=True)
                os.mkdir(self.messages)
                now = int(time.time())
                taken = {}
                if decoys:
                    for t in range(now - 2, now + 60):
                        name = time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime(t)) + ".msg"
                        taken[name] = b"\r\ndecoy " + name.encode()
                        with open(os.path.join(self.messages, name), "wb") as f:
                            f.write(taken[name])
                path, stream = self.caller("c.msg", 3600, len(case))
                sim = self.sim("--caller", path, "--ring", "0", "--ring-after", "5", *sim_args)
                d = self.answerd("--max-pause", "0.3", "--calls", "1", env=env)
                self.assertEqual(d.wait_exit(90), 0, d.text())
                self.assertEqual(sim.finish(90), 0)
                for name, content in taken.items():
                    self.assertEqual(self.read(name), content, name)
                new = [n for n in self.messages_in_order() if n not in taken]
                logs = [n for n in os.listdir(self.messages) if n.endswith(".log")]
                self.assertEqual(len(logs), 1, logs)
                log = self.read(logs[0]).decode("latin-1")
                own = "\n".join(d.own())
                if case == "empty recording":
                    self.assertEqual(new, [])
                    self.assertIn("answerd: the recording is empty (2 bytes)", log)
                    self.assertIn(": empty recording", own)
                    self.assertFalse(os.path.exists(os.path.join(self.box, "test.msg")))
                else:
                    self.assertEqual(len(new), 1, new)
                    self.assertRegex(new[0], r"-2\.msg$")
                    self.assertEqual(logs[0], new[0][:-4] + ".log")
                    self.assertEqual(self.read(new[0]), b"\r\n" + stream)
                    self.assertFalse(os.path.exists(os.path.join(self.messages, new[0][:-4] + ".wav")))
                    self.assertIn("answerd: no sound file (/bin/false exited with status 1", log)
                    self.assertIn("no sound file for " + new[0], own)
                    # 63 messages: two pages of the inbox.
                    entries = []
                    for page_file in ("index.html", "index-1.html"):
                        with open(os.path.join(self.messages, page_file), encoding="utf-8") as f:
                            entries += parse_inbox(f.read()).entries
                    self.assertEqual(len(entries), len(taken) + 1)
                    ours = [e for e in entries if e["links"][0] == new[0]]
                    self.assertEqual(len(ours), 1)
                    self.assertEqual(ours[0]["audio"], [])
                for s in self.sims:
                    s.stop()


class CommandLineTest(Rig):
    """What answerd does besides serving calls: --version, --list, --delete,
    and the inbox it rebuilds at every start from the files that are there."""

    def run_answerd(self, *args):
        return subprocess.run([ANSWERD] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    def test_version_and_bad_directories(self):
        r = self.run_answerd("--version")
        release = run([ANSWER, "--version"], 30, stdout=subprocess.PIPE).stdout.split()[-1]
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"answerd " + release + b"\n", b""))
        missing = os.path.join(self.root, "nowhere")
        for args in (["--list", missing], ["--delete", missing, "x.msg"]):
            with self.subTest(args[0]):
                r = self.run_answerd(*args)
                self.assertEqual(r.returncode, 2, r)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), "answerd: %s: no such directory\n" % missing)

    def test_delete_removes_a_messages_files_and_rebuilds_the_inbox(self):
        self.plant("2026-01-01T10-00-00", "1")
        self.plant("2026-01-02T10-00-00", "2")
        self.plant("2026-01-03T10-00-00", "3", wav=False)
        outside = os.path.join(self.root, "outside")
        with open(outside, "wb") as f:
            f.write(b"not answerd's")
        os.symlink(outside, os.path.join(self.messages, "2026-01-03T10-00-00.wav"))
        cases = [
            # name as given, status, files that go
            ("2026-01-02T10-00-00.msg", 0, ["2026-01-02T10-00-00" + e for e in (".msg", ".wav", ".log")]),
            ("2026-01-03T10-00-00", 0, ["2026-01-03T10-00-00" + e for e in (".msg", ".wav", ".log")]),
            ("2026-01-09T10-00-00.msg", 1, []),
            ("../box/messages/2026-01-01T10-00-00", 2, []),
            (".answerd.lock", 2, []),
        ]
        for name, status, gone in cases:
            with self.subTest(name):
                before = set(os.listdir(self.messages))
                r = self.run_answerd("--delete", self.box, name)
                self.assertEqual(r.returncode, status, r)
                self.assertEqual(before - set(os.listdir(self.messages)), set(gone))
                if status:
                    self.assertEqual(r.stdout, b"")
                    self.assertTrue(r.stderr.startswith(b"answerd: "), r.stderr)
                else:
                    self.assertIn("2026-01-01T10-00-00.msg", self.inbox_names())
                    self.assertNotIn(gone[0], self.inbox_names())
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"not answerd's")  # the link went, not its target

    def test_start_rebuilds_the_inbox_and_warns_on_stderr(self):
        self.plant("2026-01-01T10-00-00", "1")
        self.plant("2026-01-02T10-00-00", "2")
        d = self.answerd("--max-pause", "30")
        d.wait_line(r"^answerd: answering in ", 30)
        self.assertEqual(self.inbox_names(), ["2026-01-02T10-00-00.msg", "2026-01-01T10-00-00.msg"])
        d.stop()
        # Removed by hand, and a greeting gone: the next start lists only what
        # is there and says what is missing, on stderr. Someone holds the
        # inbox's lock all along: the page is rebuilt all the same.
        for ext in (".msg", ".log", ".wav"):
            os.unlink(os.path.join(self.messages, "2026-01-02T10-00-00" + ext))
        os.unlink(os.path.join(self.box, "greet2.msg"))
        with open(os.path.join(self.messages, ".answerd.index-lock"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            d = self.answerd("--max-pause", "30")
            d.wait_line(r"^answerd: answering in ", 30)
        self.assertEqual(self.inbox_names(), ["2026-01-01T10-00-00.msg"])
        self.assertEqual([x for x in d.errors() if "greet" in x],
                         ["answerd: warning: %s has no greet2.wav (nor greet2.msg); callers will not hear it: "
                          "install -m 644 /usr/share/answer/greet2.wav %s/ gives it the package's"
                          % (self.box, self.box)])
        d.stop()
        self.assertFalse([x for _, stream, x in d.lines if stream == "out" and "greet" in x])

    def test_the_rig_reads_the_files_of_a_page_that_calls_callers_back(self):
        """The page answerd writes links a caller's number as tel:, no
        file; the rig takes each entry's message all the same and refuses
        every other link that leaves the folder."""
        os.makedirs(self.messages)
        put_message(self.messages, "2026-01-01T10-00-00", caller="5550001 CALLER 1")
        put_message(self.messages, "2026-01-02T10-00-00", caller="private")
        d = self.answerd("--max-pause", "30")
        d.wait_line(START, 30)
        d.stop()
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            links = [e["links"] for e in parse_inbox(f.read()).entries]
        self.assertEqual([[ref for ref in refs if ref.startswith("tel:")] for refs in links], [[], ["tel:5550001"]])
        self.assertEqual(self.inbox_names(), ["2026-01-02T10-00-00.msg", "2026-01-01T10-00-00.msg"])
        for ref in ("tel:5550001", "https://example.org/a.msg", "//example.org/a.msg", "/etc/passwd", "file:a.msg"):
            with self.subTest(ref):
                with self.assertRaisesRegex(AssertionError, "is not relative"):
                    local_file(self.messages, ref)


class ConverterTest(Rig):
    """answerd runs its own converter only: the one given, the one beside an
    installed answerd, or answer-convert on PATH; never a program of
    another name, such as gettext's msgconv."""

    def install(self, holder, programs):
        """answerd copied to holder/usr/bin, its package to
        holder/usr/lib/answer, with stand-in programs: each records that it
        ran and writes a WAV that says who made it."""
        bindir = os.path.join(self.root, holder, "usr", "bin")
        os.makedirs(bindir)
        shutil.copy(ANSWERD, bindir)
        package = os.path.join(self.root, holder, "usr", "lib", "answer", "answer_service")
        shutil.copytree(os.path.join(HERE, "answer_service"), package, ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(formats_table.__file__, package)   # made by the build, installed beside the rest
        for where, name in programs:
            folder = os.path.join(self.root, holder, where)
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> %s/ran\nprintf "%s" > "$3"\n' % (name, self.root, name))
            os.chmod(path, 0o755)
        return os.path.join(bindir, "answerd")

    def test_only_answer_convert_is_run(self):
        cases = [
            # stand-ins (folder under the install, name), PATH gets, who makes the .wav
            ("beside", [("usr/bin", "answer-convert"), ("path", "msgconv")], "answer-convert"),
            ("on PATH", [("path", "answer-convert"), ("path2", "msgconv")], "answer-convert"),
            ("msgconv only", [("path", "msgconv")], None),
        ]
        for i, (case, programs, maker) in enumerate(cases):
            with self.subTest(case):
                program = self.install("inst%d" % i, programs)
                dirs = sorted({os.path.join(self.root, "inst%d" % i, w) for w, _ in programs if w != "usr/bin"})
                path = os.pathsep.join(dirs + ["/usr/bin", "/bin"])
                caller, _ = self.caller("c.msg", 3600, i)
                sim = self.sim("--caller", caller, "--key", "1", "--ring", "0", "--ring-after", "5")
                d = Answerd(self.root, self.box, self.link, ["--calls", "1"], {"ANSWER_CONVERT": None, "PATH": path},
                            program=program)
                self.daemons.append(d)
                self.assertEqual(d.wait_exit(90), 0, d.text())
                self.assertEqual(sim.finish(90), 0)
                name = self.messages_in_order()[-1]
                wav = os.path.join(self.messages, name[:-4] + ".wav")
                ran = os.path.join(self.root, "ran")
                if maker:
                    with open(wav) as f:
                        self.assertEqual(f.read(), maker)
                    with open(ran) as f:
                        self.assertEqual(f.read().split()[:2], [maker, "to-wav"])
                    os.unlink(ran)
                else:
                    self.assertFalse(os.path.exists(wav))
                    self.assertFalse(os.path.exists(ran))
                    self.assertIn("answerd: no sound file: answer-convert not found", self.log_of(name))
                for s in self.sims:
                    s.stop()


START = r"^answerd: answering in "


class MessageLengthTest(unittest.TestCase):
    """A message's length, as --list shows it, counts its data bytes by the
    rule answer plays it by: DLE DLE one byte, a lone DLE one byte and the
    byte after it one more; pieces of the file split anywhere (answerd reads
    64 KiB at a time)."""

    def test_lone_dles_count_as_answer_plays_them(self):
        box = scratch_dir("answerd-length-")
        self.addCleanup(shutil.rmtree, box, True)
        os.mkdir(os.path.join(box, "messages"))
        piece = 1 << 16
        cases = [   # (file, seconds shown)
            (b"\x10\x10" * 3600, "1.0"),                            # 7,200 bytes, 3,600 data
            (b"\x10\x58" * 1800, "1.0"),                            # lone DLEs: 3,600 data
            (b"\xab\x10\x58\xcd" * 900 + b"\x10", "1.0"),           # and one cut at the end
            (b"a" * (piece - 1) + b"\x10\x10" + b"a" * 7199, "20.2"),  # a pair across two pieces
            (b"a" * (piece - 1) + b"\x10a" + b"a" * 7199, "20.2"),      # a lone DLE across them
        ]
        for i, (data, _) in enumerate(cases):
            with open(os.path.join(box, "messages", "2026-12-25T08-00-%02d.msg" % i), "wb") as f:
                f.write(data)
        r = run([ANSWERD, "--list", box], 60, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = {}
        for line in r.stdout.decode().splitlines():
            fields = line.split()
            shown[fields[-1]] = fields[2]
        for i, (_, seconds) in enumerate(cases):
            self.assertEqual(shown.get("2026-12-25T08-00-%02d.msg" % i), seconds, r.stdout.decode())


class OddFilesTest(Rig):
    """What is not a regular file where answerd looks is left where it is,
    with one line, and never read: a link is not followed, a FIFO is never
    waited on. (test.msg is the one name where such a file is moved aside:
    test_answerd_unattended.py.)"""

    def own_file(self):
        path = os.path.join(self.root, "owners-file")
        with open(path, "wb") as f:
            f.write(b"the owner's own file\n")
        return path

    def assertUntouched(self, path):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"the owner's own file\n")

    def test_odd_messages_are_not_listed_and_never_waited_on(self):
        own = self.own_file()
        self.plant("2026-01-01T10-00-00", "1")
        self.plant("2026-01-02T10-00-00", "2")
        log = os.path.join(self.messages, "2026-01-02T10-00-00.log")
        os.unlink(log)
        os.mkfifo(log)   # its log a FIFO: listed, without the key
        odd = {"fifo.msg": "a FIFO", "zero.msg": "a symbolic link", "dir.msg": "a directory",
               "link.msg": "a symbolic link"}
        os.mkfifo(os.path.join(self.messages, "fifo.msg"))
        os.symlink("/dev/zero", os.path.join(self.messages, "zero.msg"))
        os.mkdir(os.path.join(self.messages, "dir.msg"))
        os.symlink(own, os.path.join(self.messages, "link.msg"))
        said = sorted("answerd: %s is %s, not a message; left where it is, not listed"
                      % (os.path.join(self.messages, name), what) for name, what in odd.items())

        r = subprocess.run([ANSWERD, "--list", self.box], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 0, r)
        listed = [line.split()[-1] for line in r.stdout.decode().splitlines()]
        self.assertEqual(listed, ["2026-01-02T10-00-00.msg", "2026-01-01T10-00-00.msg"])
        self.assertIn(" -     ", r.stdout.decode().splitlines()[0])
        self.assertEqual(sorted(r.stderr.decode().splitlines()), said)

        d = self.answerd("--max-pause", "30")
        d.wait_line(START, 30)
        d.wait_line("not listed", 10, count=len(said))   # stderr may come in after the start line
        self.assertEqual(self.inbox_names(), listed)
        self.assertEqual(sorted(x for x in d.errors() if "not listed" in x), said)
        d.stop()
        self.assertEqual(d.proc.returncode, 0)
        self.assertUntouched(own)
        self.assertTrue(stat.S_ISFIFO(os.lstat(log).st_mode))

    def test_a_link_planted_where_the_inbox_is_written_is_not_followed(self):
        """The inbox is written to a temporary file first; one named after
        answerd's pid, planted as a link, must not be written through."""
        own = self.own_file()
        path, stream = self.caller("c.msg", 3600, 3)
        self.sim("--caller", path, "--key", "3", "--ring", "0", "--ring-after", "5")
        d = self.answerd("--max-pause", "0.3", "--calls", "1")
        d.wait_line(START, 30)
        planted = os.path.join(self.messages, ".index.html.%d.tmp" % d.proc.pid)
        os.symlink(own, planted)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertUntouched(own)
        self.assertTrue(os.path.islink(planted))
        self.assertEqual(self.inbox_names(), self.messages_in_order())
        self.assertEqual(self.read(self.messages_in_order()[0]), b"\r\n" + stream)


class PlacesTest(Rig):
    """A place answerd cannot use is found at start: one line saying what is
    wrong, and exit status 2 (a service that can never keep a message must
    not look healthy)."""

    LABELS = ("user",)

    def test_unusable_places_are_refused_at_start(self):
        self.need_nobody()
        nobody = pwd.getpwnam("nobody").pw_uid
        own = os.path.join(self.root, "owners-file")
        with open(own, "wb") as f:
            f.write(b"keep")
        cases = [
            # case, DIR's owner, messages/'s owner (None: no messages/), planted lock link, the line
            ("DIR not writable, no messages/", 0, None, False, "cannot create %s: Permission denied" % self.messages),
            ("DIR not writable", 0, nobody, False, "answer cannot record in %s: Permission denied" % self.box),
            ("messages/ not writable", nobody, 0, False,
             "cannot file messages in %s: Permission denied" % self.messages),
            ("the lock a link", nobody, nobody, True,
             "%s/.answerd.lock is a symbolic link; not followed (remove it)" % self.messages),
            ("answer not runnable", nobody, nobody, False, "%s: not a program answerd can run" % own),
        ]
        for case, box_owner, messages_owner, planted, line in cases:
            with self.subTest(case):
                shutil.rmtree(self.messages, ignore_errors=True)
                os.chown(self.box, box_owner, -1)
                if messages_owner is not None:
                    os.mkdir(self.messages)
                    os.chown(self.messages, messages_owner, -1)
                if planted:
                    os.symlink(own, os.path.join(self.messages, ".answerd.lock"))
                d = self.answerd("--max-pause", "30", user="nobody",
                                 env={"ANSWER": own} if case == "answer not runnable" else None)
                self.assertEqual(d.wait_exit(30), 2, d.text())
                self.assertEqual(d.errors(), ["answerd: " + line])
                self.assertEqual([x for _, stream, x in d.lines if stream == "out"], [])
                self.assertEqual(self.leftovers(), [])
                with open(own, "rb") as f:
                    self.assertEqual(f.read(), b"keep")


class StuckCallTest(Rig):
    def test_a_call_that_never_ends_is_stopped_and_filed(self):
        """The caller's message streams, then the modem says nothing more:
        answer would record for ever. After --call-limit answerd stops it
        as SIGTERM would, files what was recorded and answers the next
        call."""
        path, stream = self.caller("stuck.msg", 6000, 11)
        stuck = self.sim("--caller", path, "--no-event", "--ring", "0", "--ring-after", "5")
        d = self.answerd("--max-pause", "0.3", "--call-limit", "4", "--calls", "2")
        d.wait_line(r" call at .*: [\d.]+ s message, .*\(cut short: the call lasted longer than 4 s; the line was "
                    r"hung up\)$", 60)
        # stopped as a stop signal stops it: answer hung up
        self.assertEqual(stuck.finish(30), 0)
        self.assertEqual(stuck.commands()[-1], "ath", stuck.commands())
        path2, stream2 = self.caller("next.msg", 3600, 12)
        self.sim("--caller", path2, "--key", "7", "--ring", "0", "--ring-after", "5")
        self.assertEqual(d.wait_exit(90), 0, d.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), 2, names)
        self.assertEqual(self.read(names[0]), b"\r\n" + stream)
        log = self.log_of(names[0])
        self.assertIn("\nanswerd: the call lasted longer than 4 s (--call-limit); answerd stopped answer\n", log)
        self.assertTrue(log.endswith("answerd: call finished\n"), log[-300:])
        self.assertEqual(self.read(names[1]), b"\r\n" + stream2)


class ConversionStopTest(Rig):
    def test_a_stop_ends_a_conversion_at_once_and_the_next_start_redoes_it(self):
        started = os.path.join(self.root, "converting")
        # A converter that hangs and ignores SIGTERM, as a stuck pipeline would,
        # on the message (the greetings' conversions from greet1.msg just fail).
        hang = self.stand_in("hanging-convert", "case \"$*\" in *greet*) exit 1 ;; esac\n"
                             "trap '' TERM\necho $$ > %s\nexec sleep 600\n" % started)
        path, stream = self.caller("c.msg", 3600, 13)
        self.sim("--caller", path, "--key", "4", "--ring", "0", "--ring-after", "5")
        d = self.answerd("--max-pause", "0.3", env={"ANSWER_CONVERT": hang})
        wait_for("the converter to start", lambda: os.path.exists(started), 60)
        d.proc.send_signal(signal.SIGTERM)
        # (it used to sit out the converter's two-minute bound)
        self.assertEqual(d.wait_exit(20), 0, d.text())
        with open(started) as f:
            pid = int(f.read())
        self.assertRaises(ProcessLookupError, os.kill, pid, 0)
        name = self.messages_in_order()[0]
        wav = os.path.join(self.messages, name[:-4] + ".wav")
        self.assertEqual(self.read(name), b"\r\n" + stream)
        self.assertFalse(os.path.lexists(wav))
        self.assertEqual(self.leftovers(), [])
        log = self.log_of(name)
        self.assertIn("\nanswerd: sound file to follow (answerd was stopped during the conversion)\n", log)
        self.assertTrue(log.endswith("answerd: call finished\n"), log[-300:])

        copy = self.stand_in("copying-convert", 'cp "$2" "$3"\n')
        d = self.answerd("--max-pause", "30", env={"ANSWER_CONVERT": copy})
        d.wait_line(START, 30)
        with open(wav, "rb") as f:
            self.assertEqual(f.read(), b"\r\n" + stream)
        self.assertIn("\nanswerd: sound file %s.wav\n" % name[:-4], self.log_of(name))
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            self.assertEqual(parse_inbox(f.read()).entries[0]["audio"], [name[:-4] + ".wav"])
        d.stop()


class FullDiskTest(Rig):
    LABELS = ("user",)

    def test_a_full_disk_keeps_the_service_answering_and_loses_nothing(self):
        """DIR on a small tmpfs. A recording fills it; a call comes while it
        is full; answerd is restarted while it is full; then there is room
        again and one more call comes. Every call is answered, what was
        recorded is kept, and the logs, sound files and inbox catch up."""
        self.box_on_tmpfs(1 << 20)
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(START, 30)
        filler = self.fill_disk(24576)
        streams = []
        for n, (size, key) in enumerate(((60000, "1"), (3600, "2"))):
            path, stream = self.caller("c%d.msg" % n, size, 20 + n)
            streams.append(stream)
            self.assertEqual(self.sim("--caller", path, "--key", key, "--ring", "0", "--ring-after", "5")
                             .finish(90), 0)
            d.wait_line(r" call at ", 60, count=n + 1)
        self.assertIsNone(d.proc.poll(), d.text())
        d.stop()
        self.assertEqual(d.proc.returncode, 0, d.text())
        full = [x for x in d.errors() if "No space left on device" in x]
        self.assertEqual(len(full), 1, d.errors())

        d2 = self.answerd("--max-pause", "0.3", "--calls", "1")
        d2.wait_line(START, 30)
        os.unlink(filler)
        path, stream = self.caller("c2.msg", 3600, 22)
        streams.append(stream)
        self.assertEqual(self.sim("--caller", path, "--key", "3", "--ring", "0", "--ring-after", "5").finish(90), 0)
        self.assertEqual(d2.wait_exit(60), 0, d2.text())
        self.assertEqual(len([x for x in d2.errors() if "No space left on device" in x]), 1, d2.errors())
        d2.wait_line(r"^answerd: there is room again in ", 5)

        names = self.messages_in_order()
        self.assertEqual(self.leftovers(), [])
        first, last = names[0], names[-1]
        kept = self.read(first)
        self.assertPrefix(kept, b"\r\n" + streams[0], first)
        self.assertTrue(4096 <= len(kept) < len(streams[0]), len(kept))
        self.assertEqual(self.read(last), b"\r\n" + streams[2])
        self.assertLessEqual(len(names), 3)
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = parse_inbox(f.read())
        self.assertEqual([local_file(self.messages, e["links"][0]) for e in page.entries],
                         [os.path.join(self.messages, n) for n in names[::-1]])
        logs = sorted(n for n in os.listdir(self.messages) if n.endswith(".log"))
        self.assertEqual(len(logs), 3, logs)
        for name in logs:
            with open(os.path.join(self.messages, name), encoding="latin-1") as f:
                self.assertIn("\nanswerd: call finished\n", f.read(), name)
        log = self.log_of(first)
        self.assertIn("Cannot write test.msg: No space left on device", log)
        self.assertIn("\nanswerd: answer exited with status 4\n", log)
        self.assertIn("\nanswerd: the message is incomplete", log)
        self.assertIn("incomplete", page.entries[-1]["text"])
        if not pvftools_missing():
            for name in names:
                self.assertTrue(os.path.isfile(os.path.join(self.messages, name[:-4] + ".wav")), name)


class IncompleteTest(Rig):
    def test_a_message_answer_could_not_keep_whole_is_filed_as_incomplete(self):
        """answer's status 4: the call was handled, but the message was not
        kept whole. What it wrote is filed; the log, the report and the
        inbox say it is incomplete. (A stand-in answer, to make the status
        without filling a disk, which FullDiskTest does with the real one.)"""
        part = b"\r\n" + message(2000, 41)
        with open(os.path.join(self.root, "part.msg"), "wb") as f:
            f.write(part)
        fake = self.stand_in("answer", "echo 'Got ring type 0'\ncp %s test.msg\n"
                             "echo 'Cannot write test.msg: No space left on device (%d bytes kept)'\nexit 4\n"
                             % (os.path.join(self.root, "part.msg"), len(part)))
        d = self.answerd("--calls", "1", env={"ANSWER": fake})
        self.assertEqual(d.wait_exit(30), 0, d.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), 1, names)
        self.assertEqual(self.read(names[0]), part)
        self.assertIn("\nanswerd: the message is incomplete: answer could not write all of it (status 4); "
                      "what it wrote is kept\n", self.log_of(names[0]))
        self.assertRegex(d.own()[-1], r" call at .*: [\d.]+ s message, %s \(incomplete: answer could not write "
                         r"the whole message\)$" % names[0])
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            self.assertIn("incomplete", parse_inbox(f.read()).entries[0]["text"])


class FilingTest(Rig):
    LABELS = ("user",)

    def test_a_message_that_cannot_be_moved_waits_and_no_call_records_over_it(self):
        """A message that cannot be moved into messages/ (here a bind mount
        makes the rename cross mounts) stays as test.msg, and no call is
        answered, which would record over it, until it is filed under its
        own call's name."""
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        os.mkdir(self.messages)
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(START, 30)
        r = subprocess.run(["mount", "--bind", self.messages, self.messages],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            self.skipTest("cannot bind-mount here: %s" % r.stdout.decode(errors="replace").strip())
        self.mounts.append(self.messages)
        path, stream = self.caller("c1.msg", 3600, 51)
        self.assertEqual(self.sim("--caller", path, "--key", "1", "--ring", "0", "--ring-after", "5")
                         .finish(90), 0)
        d.wait_line(r" call at .*: the message could not be filed; it stays in %s$"
                    % re.escape(os.path.join(self.box, "test.msg")), 60)
        path2, stream2 = self.caller("c2.msg", 3600, 52)
        second = self.sim("--caller", path2, "--key", "2", "--ring", "0", "--ring-after", "5")
        d.wait_line(r"test\.msg is not filed yet; answering again once it is", 30, count=4)
        self.assertEqual(second.commands(), [])   # the modem was there, but not used
        subprocess.run(["umount", self.messages], check=True)
        self.mounts.remove(self.messages)
        d.wait_line(r"^answerd: kept a message that could not be filed at first: ", 30)
        if not pvftools_missing():
            # Filed late, it has its player at once, not only after the next call.
            with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
                [entry] = parse_inbox(f.read()).entries
            self.assertEqual(len(entry["audio"]), 1, entry)
        d.wait_line(r" call at ", 60, count=2)
        names = self.messages_in_order()
        self.assertEqual([self.read(n) for n in names], [b"\r\n" + stream, b"\r\n" + stream2])
        log = self.log_of(names[0])
        self.assertEqual(log.count("could not be filed"), 1, log)
        self.assertIn("\nanswerd: message kept as %s " % names[0], log)
        self.assertEqual(len([x for x in d.errors() if "cannot file" in x]), 1, d.errors())


class SurvivalTest(Rig):
    LABELS = ("user",)

    def test_one_answerd_survives_every_fault_in_a_row(self):
        """One answerd through odd files at start, a link planted where the
        inbox is written, a call that never ends, a recording that fills the
        disk and a call on the full disk; then there is room again, and one
        more good call is filed whole with everything before it."""
        self.box_on_tmpfs(1 << 20)
        own = os.path.join(self.root, "owners-file")
        with open(own, "wb") as f:
            f.write(b"keep")
        test_msg = os.path.join(self.box, "test.msg")
        os.mkfifo(test_msg)
        os.mkdir(self.messages)
        os.mkfifo(os.path.join(self.messages, "fifo.msg"))
        os.symlink("/dev/zero", os.path.join(self.messages, "zero.msg"))
        os.symlink(own, os.path.join(self.messages, ".index.html.1.tmp"))   # an old run's, it seems
        d = self.answerd("--max-pause", "0.3", "--call-limit", "4")
        d.wait_line(START, 30)
        # The warnings come on stderr, read by a thread of their own: they may
        # be taken in after the start line on stdout.
        d.wait_line("not a message", 10, count=3)
        self.assertEqual(len([x for x in d.errors() if "not a message" in x]), 3, d.errors())
        self.assertFalse(os.path.lexists(test_msg), "moved aside, as the line says")
        os.symlink(own, os.path.join(self.messages, ".index.html.%d.tmp" % d.proc.pid))

        calls = 0

        def call(size, variant, *args):
            nonlocal calls
            path, stream = self.caller("caller%d.msg" % variant, size, variant)
            sim = self.sim("--caller", path, "--ring", "0", "--ring-after", "5", *args)
            calls += 1
            d.wait_line(r" call at ", 60, count=calls)
            sim.stop()
            return stream

        stuck = call(6000, 31, "--no-event")
        d.wait_line(r"cut short: the call lasted longer than 4 s", 1)
        filler = self.fill_disk(24576)
        partial = call(60000, 32, "--key", "2")
        call(3600, 33, "--key", "3")
        d.wait_line(r"No space left on device", 1)
        os.unlink(filler)
        good = call(3600, 34, "--key", "4")
        d.wait_line(r"^answerd: there is room again in ", 30)
        self.assertIsNone(d.proc.poll(), d.text())
        d.stop()
        self.assertEqual(d.proc.returncode, 0)

        names = self.messages_in_order()
        self.assertEqual(self.read(names[0]), b"\r\n" + stuck)
        self.assertPrefix(self.read(names[1]), b"\r\n" + partial, names[1])
        self.assertGreater(len(self.read(names[1])), 4096)
        self.assertEqual(self.read(names[-1]), b"\r\n" + good)
        self.assertIn("\nUser pressed: 4", self.log_of(names[-1]))
        self.assertFalse(os.path.lexists(os.path.join(self.messages, ".index.html.1.tmp")))
        self.assertEqual(self.inbox_names(), names[::-1])
        self.assertEqual(len([n for n in os.listdir(self.messages) if n.endswith(".log")]), 4)
        for name in os.listdir(self.messages):
            if name.endswith(".log"):
                with open(os.path.join(self.messages, name), encoding="latin-1") as f:
                    self.assertIn("\nanswerd: call finished\n", f.read(), name)
        with open(own, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(self.messages, "fifo.msg")).st_mode))
        self.assertTrue(os.path.islink(os.path.join(self.messages, "zero.msg")))
        self.assertEqual([n for n in self.leftovers() if not os.path.islink(os.path.join(self.messages, n))], [])
        if not pvftools_missing():
            for name in names:
                self.assertTrue(os.path.isfile(os.path.join(self.messages, name[:-4] + ".wav")), name)


if __name__ == "__main__":
    unittest.main()
