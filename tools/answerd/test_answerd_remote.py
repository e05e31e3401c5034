"""answerd and messages by phone: DIR/remote-code passed to answer with the
messages folder (only when no one but its owner may read it), the owner's
session through real calls of the built answer on modemsim, and what it
leaves: a message set aside in messages/deleted, none filed for
the call, the code in no log, a first greeting recorded by phone that
the next call hears in another voice format, and a message of another
format restored from the served inbox (answer-inbox as a process) heard
from its copy at the next call."""

import glob
import os
import shutil
import subprocess
import time
import unittest
import urllib.parse

from rig.answerd import ANSWERD, CONVERTER, Rig, pvftools_missing
from rig.framing import undoubled
from rig.inbox import session

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODE = "4711"


class RemoteTest(Rig):
    def call(self, *sim_args, variant=1, nbytes=3600):
        path, stream = self.caller("caller%d.msg" % variant, nbytes, variant)
        sim = self.sim("--caller", path, "--ring", "0", "--ring-after", "3", *sim_args)
        self.assertEqual(sim.finish(90), 0, sim.events_text()[-2000:])
        return sim, stream

    def test_the_code_file_is_passed_only_when_kept_private_and_the_owner_hears_and_deletes(self):
        # The committed prompts, as the owner's own beside the greetings.
        for path in glob.glob(os.path.join(ROOT, "prompts", "remote-*.rockwell.msg")):
            shutil.copy(path, self.box)
        self.plant("2026-12-01T09-00-00")
        code = os.path.join(self.box, "remote-code")
        with open(code, "w") as f:
            f.write(CODE + "\n")
        os.chmod(code, 0o644)
        # The announcements off, passed on to answer: the prompts are those
        # the keys below are counted for.
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "2", "--rings", "1", "--no-caller-id",
                         "--no-remote-announce")
        # Too open: an ordinary call, the code's keys no code.
        self.call("--keys-during-playback", CODE, "--key", "5", variant=1)
        d.wait_line(r"^answerd: call at .*: .* s message", 60)
        first = self.messages_in_order()[-1][:-len(".msg")]
        os.chmod(code, 0o600)
        # greeting (the code), count, menu, prompt, the newest message (3: set
        # aside), "deleted", prompt, the planted one (heard), "no more" (9).
        sim, _ = self.call("--keys-during-playback", CODE + " - - - 3 - - - 9", variant=2)
        self.assertEqual(d.wait_exit(90), 0, d.text())

        said = [l for l in d.errors() if "remote-code may be read by others (mode 0644)" in l]
        self.assertEqual(len(said), 1, d.errors())
        aside = os.path.join(self.messages, "deleted")
        with open(os.path.join(aside, first + ".log"), encoding="latin-1") as f:
            self.assertIn("User pressed: 5\n", f.read(), "the first call was an ordinary one")
        [second] = [n for n in os.listdir(self.messages) if n.endswith(".log") and not n.startswith("2026-12-01")]
        with open(os.path.join(self.messages, second), encoding="latin-1") as f:
            trace = f.read()
        self.assertIn("The remote code was keyed (****): messages by phone\n", trace)
        self.assertIn("Messages by phone: 2 in messages (2 new)\n", trace)
        self.assertIn("Playing file remote-count-2.rockwell.msg...\n", trace)
        self.assertNotIn("remote-word-", trace)
        self.assertIn("Key 9: the end\n", trace)
        self.assertIn("answerd: no recording in this call\n", trace)
        for log in glob.glob(os.path.join(self.messages, "**", "*.log"), recursive=True):
            with open(log, encoding="latin-1") as f:
                self.assertNotIn(CODE, f.read(), log)
        self.assertNotIn(CODE, d.text())

        # The first call's message set aside whole; the planted one heard.
        self.assertLessEqual({first + ".msg", first + ".log"}, set(os.listdir(aside)))
        # answerd stamps it after the call: the 30 days it is kept start then.
        self.assertTrue(os.path.isfile(os.path.join(aside, first + ".deleted")))
        self.assertEqual(self.messages_in_order(), ["2026-12-01T09-00-00.msg"])
        self.assertTrue(os.path.exists(os.path.join(self.messages, "2026-12-01T09-00-00.played")))

    def test_a_greeting_recorded_by_phone_greets_the_next_call_in_another_format(self):
        missing = pvftools_missing() or (None if shutil.which("sox") else "sox not on PATH (Debian package sox)")
        if missing:
            self.skipTest(missing)
        for path in glob.glob(os.path.join(ROOT, "prompts", "remote-*.u8.msg")):
            shutil.copy(path, self.box)
        code = os.path.join(self.box, "remote-code")
        with open(code, "w") as f:
            f.write(CODE + "\n")
        os.chmod(code, 0o600)
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "2", "--rings", "1", "--no-caller-id",
                         "--no-remote-announce")
        # On the dongle (u8): greeting (the code), count, menu (5), the prompt
        # to record, the take, the choice (1), "saved", "no more" (9). The
        # committed prompts play, as the owner's own beside the greetings.
        self.call("--modem", "v253", "--keys-during-playback", CODE + " - 5 - - 1 - 9", "--key", "#",
                  variant=1, nbytes=16000)
        d.wait_line(r"^answerd: the first greeting recorded by phone \(greet1\.u8\.msg\) is greet1\.wav, made "
                    r"in every format before the next call; greet1\.msg set aside as greet1\.previous\.msg$", 60)
        # The next caller on a Rockwell modem hears it, made from greet1.wav.
        sim, _ = self.call("--key", "5", variant=2)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        with open(os.path.join(self.box, "greet1.rockwell.msg"), "rb") as f:
            made = f.read()
        self.assertEqual(sim.playbacks()[0], undoubled(made), "the next call's greeting")
        self.assertGreater(len(made), 1000)
        self.assertFalse(os.path.exists(os.path.join(self.box, "greet1.msg")))
        self.assertTrue(os.path.exists(os.path.join(self.box, "greet1.previous.msg")))
        self.assertEqual(os.stat(os.path.join(self.box, "greet1.wav")).st_mode & 0o777, 0o660)
        for f in ("alaw", "ulaw", "s8", "ima", "s16"):
            self.assertTrue(os.path.exists(os.path.join(self.box, "greet1.%s.msg" % f)), f)

    def test_calls_with_wrong_codes_hold_the_code_off_and_the_owner_is_told(self):
        code = os.path.join(self.box, "remote-code")
        with open(code, "w") as f:
            f.write(CODE + "\n")
        os.chmod(code, 0o600)
        told = os.path.join(self.box, "told")
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "5", "--rings", "1", "--no-caller-id",
                         "--on-message", 'echo "[$REMOTE_LOCKED]" >>"%s"' % told)
        # A stray digit at the message's end (short of a code: not counted),
        # then three calls of a whole wrong code each in the greeting (their
        # messages end on A, no digit), then the right code: no session.
        calls = [("--key", "5"), ("--keys-during-playback", "1111", "--key", "A"),
                 ("--keys-during-playback", "2222", "--key", "A"), ("--keys-during-playback", "4712", "--key", "A"),
                 ("--keys-during-playback", CODE, "--key", "5")]
        for n, sim_args in enumerate(calls):
            self.call(*sim_args, variant=n % 2 + 1)
            d.wait_line(r"^answerd: call at .*: .* s message", 60, count=n + 1)
        self.assertEqual(d.wait_exit(90), 0, d.text())

        held = [l for l in d.own() if "messages by phone are held off until" in l]
        self.assertEqual(len(held), 1, d.text())
        self.assertIn("4 digits", d.text(), "the short code is warned of")
        logs = sorted(n for n in os.listdir(self.messages) if n.endswith(".log"))
        self.assertEqual(len(logs), 5, logs)
        with open(os.path.join(self.messages, logs[-1]), encoding="latin-1") as f:
            last = f.read()
        # The locked call is an ordinary one: the 5 ends the recording at once.
        self.assertNotIn("remote code", last)
        self.assertIn("User pressed: 5\n", last)
        with open(told) as f:
            marks = f.read().splitlines()
        self.assertEqual(marks[:3], ["[]"] * 3, marks)
        self.assertTrue(all(m != "[]" for m in marks[3:]) and len(marks) == 5, marks)
        listed = subprocess.run([ANSWERD, "--list", self.box], capture_output=True, text=True)
        self.assertIn("Messages by phone are held off until", listed.stdout)
        # Lifted (the file gone): the next --list says nothing of it.
        os.unlink(os.path.join(self.box, ".answerd-remote-lock"))
        listed = subprocess.run([ANSWERD, "--list", self.box], capture_output=True, text=True)
        self.assertNotIn("held off", listed.stdout)

    def every_format(self):
        """The committed prompts in every format, a greeting in every
        format long enough to key the code in, and the code kept private."""
        for path in glob.glob(os.path.join(ROOT, "prompts", "remote-*.msg")):
            shutil.copy(path, self.box)
            if os.path.basename(path).startswith("remote-menu."):
                shutil.copy(path, os.path.join(self.box, "greet1" + os.path.basename(path)[len("remote-menu"):]))
        code = os.path.join(self.box, "remote-code")
        with open(code, "w") as f:
            f.write(CODE + "\n")
        os.chmod(code, 0o600)

    def rockwell_message(self, stem, folder=None):
        """A message recorded on the Rockwell modem before a V.253 one took
        its place: its sound file is all answerd has of its voice."""
        self.plant(stem, wav=False)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16",
                        os.path.join(self.messages, stem + ".wav"), "synth", "0.5", "sine", "440"], check=True)
        if folder is not None:
            os.makedirs(folder, exist_ok=True)
            for ext in (".msg", ".log", ".wav"):
                os.rename(os.path.join(self.messages, stem + ext), os.path.join(folder, stem + ext))

    @unittest.skipUnless(shutil.which("sox"), "sox is not installed")
    def test_a_message_of_another_format_is_heard_from_a_copy_in_the_calls_format(self):
        self.every_format()
        old = "2026-12-01T09-00-00"
        self.rockwell_message(old)
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "2", "--rings", "1", "--no-caller-id",
                         "--modem", "v253")
        # An ordinary call in the V.253 modem's format: the copies follow it.
        self.call("--modem", "v253", "--key", "5", variant=1)
        d.wait_line(r"^answerd: call at .*: .* s message", 60)
        sim, _ = self.call("--modem", "v253", "--keys-during-playback", CODE, variant=2)
        self.assertEqual(d.wait_exit(90), 0, d.text())

        copies = os.listdir(os.path.join(self.messages, ".phone"))
        self.assertEqual(len(copies), 1, copies)
        traces = []
        for n in sorted(os.listdir(self.messages)):
            if n.endswith(".log") and not n.startswith(old):
                with open(os.path.join(self.messages, n), encoding="latin-1") as f:
                    traces.append(f.read())
        self.assertEqual(len(traces), 2, traces)
        trace = traces[-1]
        self.assertIn("Message 2 of 2: %s (new)\n" % old, trace, trace[-3000:])
        # The announcements, on by default: how many are new, when each came.
        self.assertIn("Playing file remote-word-you-have.u8.msg...\n", trace)
        self.assertIn("Playing file remote-word-new.u8.msg...\n", trace)
        self.assertIn("Playing file remote-time-", trace)
        self.assertNotIn("Cannot play", trace)
        self.assertTrue(os.path.exists(os.path.join(self.messages, old + ".played")), trace)
        with open(os.path.join(self.messages, ".phone", copies[0]), "rb") as f:
            copy = f.read()
        self.assertTrue(copies[0].startswith(old + ".") and copies[0] != old + ".rockwell.msg", copies)
        # The copy's bytes went down the line (a whole second of them at least).
        self.assertIn(copy[1000:3000], b"".join(sim.playbacks()))

    @unittest.skipUnless(shutil.which("sox"), "sox is not installed")
    def test_a_message_restored_in_the_inbox_is_heard_from_its_copy_at_the_next_call(self):
        """Copies made while messages are set aside: theirs are made, or
        kept, so that a restore from the served inbox needs nothing more
        of answerd; one removed for good loses its copy."""
        self.every_format()
        aside = os.path.join(self.messages, "deleted")
        copies = os.path.join(self.messages, ".phone")
        kept, unmade, old = "2026-12-01T09-00-00", "2026-12-02T09-00-00", "2026-10-01T09-00-00"
        for stem in (kept, unmade, old):
            self.rockwell_message(stem, aside)
        with open(os.path.join(aside, old + ".deleted"), "w"):
            pass
        os.utime(os.path.join(aside, old + ".deleted"), (0, time.time() - 40 * 86400))
        # kept's and old's copies made by an earlier answerd, before they were set aside.
        os.mkdir(copies)
        for stem in (kept, old):
            subprocess.run([CONVERTER, "to-msg", "--format", "u8", os.path.join(aside, stem + ".wav"),
                            os.path.join(copies, stem + ".u8.msg")], check=True, timeout=60)
        # An ordinary call in the V.253 modem's format: the copies follow it
        # (made when answerd exits, its follow-up done).
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", "--rings", "1", "--no-caller-id",
                         "--modem", "v253")
        self.call("--modem", "v253", "--key", "5", variant=1)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertEqual(sorted(os.listdir(copies)), [kept + ".u8.msg", unmade + ".u8.msg"])

        self.assertEqual([self.restore_in_inbox(stem + ".msg") for stem in (kept, unmade)],
                         ["Restored: the message is back in the list."] * 2)
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", "--rings", "1", "--no-caller-id",
                         "--modem", "v253")
        sim, _ = self.call("--modem", "v253", "--keys-during-playback", CODE, variant=2)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        traces = []
        for n in os.listdir(self.messages):
            if n.endswith(".log"):
                with open(os.path.join(self.messages, n), encoding="latin-1") as f:
                    traces.append(f.read())
        [trace] = [t for t in traces if "The remote code was keyed" in t]
        self.assertNotIn("Cannot play", trace)
        heard = b"".join(sim.playbacks())
        for stem in (kept, unmade):
            with self.subTest(stem):
                self.assertRegex(trace, r"Message \d of 3: %s \(new\)\n" % stem)
                with open(os.path.join(copies, stem + ".u8.msg"), "rb") as f:
                    self.assertIn(f.read()[1000:3000], heard)

    def restore_in_inbox(self, name):
        """The message NAME restored from the Deleted page of answer-inbox
        (a process serving DIR), as the owner's browser asks it; the note
        the page comes back with."""
        inbox, conn, cookie, token = session(self, self.box, self.root)
        try:
            conn.request("GET", "/deleted", headers={"Cookie": cookie})
            r = conn.getresponse()
            page = r.read().decode()
            self.assertEqual(r.status, 200, page)
            self.assertIn('data-name="%s"' % name, page)
            conn.request("POST", "/restore", urllib.parse.urlencode({"token": token, "line": "0", "name": name}),
                         headers={"Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 303)
            return urllib.parse.parse_qs(urllib.parse.urlsplit(r.getheader("location")).query)["note"][0]
        finally:
            conn.close()
            inbox.kill()

if __name__ == "__main__":
    unittest.main()
