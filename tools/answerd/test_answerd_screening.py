"""answerd with the owner's screening lists: DIR/blocked and DIR/allowed
handed to answer at each call (an edit needs no restart), a blocked call kept
as a line of the calls log and shown apart from the messages in --list and
the inbox, never as a message; with --challenge, a caller who presses no key
after the challenge kept so too, as a screened call.

Real programs throughout: answerd as a process running the built answer
against modemsim, one simulator per call.
"""

import os
import re
import stat
import subprocess
import unittest

from rig.answerd import ANSWERD, ROCKWELL_PROBE, Rig, wait_for
from rig.voicedata import message

JOHN = ["--cid", "5551234,JOHN DOE"]
INIT_CID = ROCKWELL_PROBE + ["AT", "ATV1", "AT-SDR=7", "AT#CLS=8", "AT#VBS=4", "ATS30=60", "AT#BDR=16", "AT#VSP=20",
            "AT#VSD=1", "AT#VSS=2", "AT#CID=1"]


class ScreeningTest(Rig):
    def write(self, name, text):
        with open(os.path.join(self.box, name), "w") as f:
            f.write(text)

    def call(self, *sim_args, caller_bytes=3600, variant=1):
        path, stream = self.caller("caller%d.msg" % variant, caller_bytes, variant)
        sim = self.sim("--caller", path, "--ring", "0", "--ring-after", "5", *sim_args)
        self.assertEqual(sim.finish(90), 0, sim.events_text()[-2000:])
        return sim, stream

    def listing(self):
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout.decode("utf-8").splitlines()

    def calls_log(self):
        with open(os.path.join(self.messages, "calls.log"), encoding="utf-8") as f:
            return f.read().splitlines()

    def test_a_blocked_call_is_a_line_in_the_calls_log_and_an_edit_counts_at_the_next_call(self):
        self.write("blocked", "# sales\n5551234\n")
        # Both lists there from the start: answer reads them at the ring, so
        # an edit while the next call is already waited for counts at it.
        self.write("allowed", "0800999\n")
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "2", "--rings", "4")
        blocked, _ = self.call(*JOHN, variant=1)
        d.wait_line(r"^answerd: call at .* from 5551234 JOHN DOE: blocked$", 60)
        # The owner lets this caller through from now on: no restart.
        self.write("blocked", "0900*\n")
        self.write("allowed", "5551234\n")
        answered, stream = self.call(*JOHN, "--key", "5", variant=2)
        self.assertEqual(d.wait_exit(90), 0, d.text())

        # The blocked caller reached no greeting, and left no message.
        self.assertEqual(blocked.commands(), INIT_CID + ["AT#CLS=8", "AT#BDR=16", "ATA", "ath"])
        self.assertEqual(blocked.playbacks(), [])
        [name] = self.messages_in_order()
        self.assertEqual(self.read(name), b"\r\n" + stream)
        # The second, allowed, at the ring after the caller ID though --rings says 4.
        self.assertIn("AT#VTX", answered.commands())
        self.assertIn("\nring 1 of 4 (type 0)\nGot ring type 0\nCaller: 5551234 JOHN DOE\n"
                      "Allowed: 5551234 JOHN DOE (5551234)\n", self.log_of(name))

        [line] = self.calls_log()
        when, what, caller, log = line.split("\t")
        self.assertEqual((what, caller), ("blocked", "5551234 JOHN DOE"))
        self.assertRegex(when, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        trace = self.read(log).decode("latin-1")
        self.assertIn("\nBlocked: 5551234 JOHN DOE (5551234)\n", trace)
        self.assertIn("\nanswerd: the caller is on the block list: no greeting, no recording\n", trace)
        # A blocked call is no failure of answer's.
        self.assertFalse([l for l in d.own() if "status 7" in l], d.own())

        listing = self.listing()
        self.assertEqual(len(listing), 4, listing)
        self.assertTrue(listing[0].endswith("  " + name), listing)
        self.assertEqual(listing[1:], ["", "1 blocked call:", "%s  %-20s  %s" % (when, "5551234 JOHN DOE", log)])

        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertEqual(len(re.findall(r'<li class="message[ "]', page)), 1, "a blocked call shown as a message")
        section = page[page.index('<section class="blocked">'):]
        self.assertIn("1 call blocked:", section)
        self.assertIn("5551234 JOHN DOE", section)
        self.assertIn('href="%s"' % log, section)

    def test_lists_answer_cannot_use_are_not_passed_and_said_once(self):
        # A link at the name (answerd follows no link), and caller ID off.
        target = os.path.join(self.root, "elsewhere")
        with open(target, "w") as f:
            f.write("5551234\n")
        os.symlink(target, os.path.join(self.box, "blocked"))
        self.write("allowed", "5551234\n")
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "2", "--no-caller-id", "--rings", "1")
        for variant in (1, 2):
            self.call(*JOHN, "--key", "5", variant=variant)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertEqual(len(self.messages_in_order()), 2)
        self.assertNotIn("--block", d.text())
        errors = d.errors()
        said = [l for l in errors if "blocked is a symbolic link, not a list; not used" in l]
        self.assertEqual(len(said), 1, errors)
        said = [l for l in errors if re.search(r"allowed is not used: callers are known only by caller ID", l)]
        self.assertEqual(len(said), 1, errors)
        self.assertFalse(os.path.exists(os.path.join(self.messages, "calls.log")))

    def test_an_ignored_caller_is_never_answered(self):
        self.write("blocked", "private\n")
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", "--block-action", "ignore")
        sim, _ = self.call("--cid", "private", "--ring-count", "3")
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertEqual(sim.commands(), INIT_CID + ["ath"])
        [line] = self.calls_log()
        self.assertEqual(line.split("\t")[1:3], ["blocked", "private"])
        self.assertEqual(self.messages_in_order(), [])

    def test_a_caller_who_presses_no_key_after_the_challenge_is_a_screened_call(self):
        self.write("allowed", "5551234\n")
        with open(os.path.join(self.box, "challenge.msg"), "wb") as f:
            f.write(message(1800, 7))
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "3", "--challenge")
        # A recorded voice presses nothing; a person presses a key during the
        # challenge (the greeting's playback goes by first); a friend on the
        # allow list hears no challenge.
        robot, _ = self.call("--cid", "5550000,ROBO CALL", variant=1)
        d.wait_line(r"^answerd: call at .* from 5550000 ROBO CALL: screened \(no key after the challenge\)$", 60)
        person, stream = self.call("--cid", "private", "--keys-during-playback", "- 7", "--key", "5", variant=2)
        friend, friends = self.call(*JOHN, "--key", "5", variant=3)
        self.assertEqual(d.wait_exit(90), 0, d.text())

        self.assertEqual(len(robot.playbacks()), 2, "the robot heard more than the greeting and the challenge")
        self.assertEqual(len(friend.playbacks()), 3, "the friend heard the challenge")
        names = self.messages_in_order()
        self.assertEqual([self.read(n) for n in names], [b"\r\n" + stream, b"\r\n" + friends])
        [line] = self.calls_log()
        when, what, caller, log = line.split("\t")
        self.assertEqual((what, caller), ("screened", "5550000 ROBO CALL"))
        trace = self.read(log).decode("latin-1")
        self.assertIn("\nNo key within 5 s of the challenge: hanging up\n", trace)
        self.assertIn("\nanswerd: the caller pressed no key after the challenge: no recording\n", trace)
        self.assertFalse([l for l in d.own() if "status 9" in l], d.own())

        listing = self.listing()
        self.assertEqual(listing[2:], ["", "1 screened call (no key after the challenge):",
                                       "%s  %-20s  %s" % (when, "5550000 ROBO CALL", log)])
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertEqual(len(re.findall(r'<li class="message[ "]', page)), 2, "a screened call shown as a message")
        section = page[page.index('<section class="screened">'):]
        self.assertIn("1 call screened (no key after the challenge):", section)
        self.assertIn("5550000 ROBO CALL", section)
        self.assertIn('href="%s"' % log, section)

    def test_the_challenge_without_caller_id_is_said_and_not_passed(self):
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", "--challenge", "--no-caller-id",
                         "--rings", "1")
        self.call(*JOHN, "--key", "5")
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertEqual(len(self.messages_in_order()), 1)
        self.assertNotIn("Challenging the caller", d.text())
        said = [l for l in d.errors() if "--challenge is not used: callers are known only by caller ID" in l]
        self.assertEqual(len(said), 1, d.errors())


class BlockListTest(Rig):
    """The block list answerd makes for the served inbox: the owner's user
    and group (the service's: answerd), mode 0660."""

    LABELS = ("user",)

    def test_an_empty_block_list_is_made_for_the_inbox_and_changes_nothing(self):
        """DIR/blocked missing: answerd makes it empty, mode 0660, for the
        inbox's Block; the call's trace and answerd's lines are as without
        it, even with --no-caller-id (no list is used then)."""
        path = os.path.join(self.box, "blocked")
        self.assertFalse(os.path.lexists(path))
        d = self.answerd("--max-pause", "0.3", "--calls", "1", "--no-caller-id")
        wait_for("DIR/blocked", lambda: os.path.exists(path), 30)
        st = os.stat(path)
        self.assertEqual((st.st_size, stat.S_IMODE(st.st_mode)), (0, 0o660))
        self.assertEqual((st.st_uid, st.st_gid), (os.geteuid(), os.getegid()))
        self.sim("--key", "5", "--ring", "0", "--ring-after", "3").finish(90)
        self.assertEqual(d.wait_exit(60), 0, d.text())
        self.assertFalse([line for line in d.errors() if "blocked" in line], d.errors())
        [name] = self.messages_in_order()
        self.assertNotIn("block", self.log_of(name).lower())
        # An owner's own list is never touched.
        with open(path, "w") as f:
            f.write("5551234\n")
        d = self.answerd("--max-pause", "0.3", "--calls", "1")
        d.wait_line(r"^answerd: answering in ", 30)
        d.stop()
        with open(path) as f:
            self.assertEqual(f.read(), "5551234\n")


if __name__ == "__main__":
    unittest.main()
