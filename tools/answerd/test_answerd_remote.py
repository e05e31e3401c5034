"""answerd and messages by phone: DIR/remote-code passed to answer with the
messages folder (only when no one but its owner may read it), the owner's
session through real calls of the built answer on modemsim, and what it
leaves: a message set aside in messages/deleted-by-phone, none filed for
the call, and the code in no log."""

import glob
import os
import shutil
import unittest

from rig.answerd import Rig

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODE = "4711"


class RemoteTest(Rig):
    def call(self, *sim_args, variant=1):
        path, stream = self.caller("caller%d.msg" % variant, 3600, variant)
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
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "2", "--rings", "1", "--no-caller-id")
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
        aside = os.path.join(self.messages, "deleted-by-phone")
        with open(os.path.join(aside, first + ".log"), encoding="latin-1") as f:
            self.assertIn("User pressed: 5\n", f.read(), "the first call was an ordinary one")
        [second] = [n for n in os.listdir(self.messages) if n.endswith(".log") and not n.startswith("2026-12-01")]
        with open(os.path.join(self.messages, second), encoding="latin-1") as f:
            trace = f.read()
        self.assertIn("The remote code was keyed (****): messages by phone\n", trace)
        self.assertIn("Messages by phone: 2 in messages (2 new)\n", trace)
        self.assertIn("Key 9: the end\n", trace)
        self.assertIn("answerd: no recording in this call\n", trace)
        for log in glob.glob(os.path.join(self.messages, "**", "*.log"), recursive=True):
            with open(log, encoding="latin-1") as f:
                self.assertNotIn(CODE, f.read(), log)
        self.assertNotIn(CODE, d.text())

        # The first call's message set aside whole; the planted one heard.
        self.assertLessEqual({first + ".msg", first + ".log"}, set(os.listdir(aside)))
        self.assertEqual(self.messages_in_order(), ["2026-12-01T09-00-00.msg"])
        self.assertTrue(os.path.exists(os.path.join(self.messages, "2026-12-01T09-00-00.played")))


if __name__ == "__main__":
    unittest.main()
