"""answerd and the messages set aside in messages/deleted/: after a call it
removes for good what was set aside more than 30 days ago (by its stamp,
NAME.deleted), keeps what is newer and stamps what came without a stamp (set
aside by phone); at its start it moves an older answerd's
messages/deleted-by-phone/ in, never over a file there. Real programs: answerd
as a process running the built answer on modemsim."""

import os
import subprocess
import time
import unittest

from rig.answerd import ANSWERD, Rig
from rig.spool import put_message, stem_of

PARTS = (".msg", ".log", ".report", ".played")
DAY = 86400


class DeletedFolderTest(Rig):
    def setUp(self):
        super().setUp()
        self.aside = os.path.join(self.messages, "deleted")

    def call(self):
        path, _ = self.caller("caller.msg", 3600, 1)
        sim = self.sim("--caller", path, "--caller-hangs-up", "busy", "--ring", "0", "--ring-after", "5")
        self.assertEqual(sim.finish(90), 0, sim.events_text()[-2000:])

    def set_aside(self, folder, when, caller, days=None):
        """A message as it lies in a folder of deleted ones, stamped `days`
        ago (None: no stamp). Returns its stem."""
        os.makedirs(folder, exist_ok=True)
        stem = put_message(folder, stem_of(when), caller=caller)[:-4]
        with open(os.path.join(folder, stem + ".played"), "w"):
            pass
        if days is not None:
            stamp = os.path.join(folder, stem + ".deleted")
            with open(stamp, "w"):
                pass
            os.utime(stamp, (time.time() - days * DAY,) * 2)
        return stem

    def there(self, folder, stem):
        return sorted(ext for ext in PARTS + (".deleted",) if os.path.lexists(os.path.join(folder, stem + ext)))

    def test_what_was_set_aside_over_30_days_ago_goes_after_a_call(self):
        # One in the list older than 30 days: the list is never emptied.
        os.makedirs(self.messages)
        listed = put_message(self.messages, stem_of(time.time() - 40 * DAY), caller="5550040 LISTED")
        d = self.answerd("--calls", "1", "--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        # Set aside after the start: what happens to them is the call's doing.
        cases = {  # stamped days ago (None: by phone, no stamp): kept
            31: False, 30.5: False, 29.5: True, 1: True, None: True}
        stems = {days: self.set_aside(self.aside, time.time() - 60 * DAY + n * 60, "55501%02d C" % n, days)
                 for n, days in enumerate(cases)}
        self.call()
        self.assertEqual(d.wait_exit(90), 0, d.text())
        for days, kept in cases.items():
            with self.subTest(days=days):
                self.assertEqual(self.there(self.aside, stems[days]),
                                 sorted(PARTS + (".deleted",)) if kept else [])
        stamp = os.stat(os.path.join(self.aside, stems[None] + ".deleted")).st_mtime
        self.assertLess(abs(stamp - time.time()), 300, "stamped when first found")
        self.assertIn("answerd: 2 messages deleted more than 30 days ago removed for good from messages/deleted",
                      d.own())
        self.assertTrue(os.path.exists(os.path.join(self.messages, listed)))
        # The list and the inbox hold the call's message and the listed one.
        listing = subprocess.run([ANSWERD, "--list", self.box], capture_output=True, text=True, timeout=60)
        names = [l.split()[-1] for l in listing.stdout.splitlines() if l.strip()]
        self.assertEqual(sorted(names), sorted([listed] + self.messages_in_order()[-1:]), listing.stdout)
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = f.read()
        for name in names:
            self.assertIn(name, page)
        for stem in stems.values():
            self.assertNotIn(stem, page)

    def test_an_older_deleted_by_phone_folder_moves_in_at_the_start(self):
        old = os.path.join(self.messages, "deleted-by-phone")
        a = self.set_aside(old, time.time() - 3 * DAY, "5550001 A")
        b = self.set_aside(old, time.time() - 2 * DAY, "5550002 B")
        # The same name set aside in both: the one in deleted/ stays as it
        # is, the other where it was.
        os.makedirs(self.aside)
        with open(os.path.join(self.aside, b + ".msg"), "wb") as f:
            f.write(b"the one in deleted/")
        d = self.answerd("--calls", "1", "--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        self.call()
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertEqual(self.there(self.aside, a), sorted(PARTS + (".deleted",)), "moved, then stamped")
        self.assertEqual(os.listdir(old), [b + ".msg"])
        with open(os.path.join(self.aside, b + ".msg"), "rb") as f:
            self.assertEqual(f.read(), b"the one in deleted/")
        self.assertIn("answerd: 7 files of the messages deleted by phone moved from messages/deleted-by-phone "
                      "into messages/deleted", d.own())
        self.assertTrue(any("1 file left in" in l and b + ".msg" in l for l in d.errors()), d.errors())
        # Once the name is free, the next start moves the rest and the old
        # folder goes.
        os.rename(os.path.join(self.aside, b + ".msg"), os.path.join(self.root, "kept.msg"))
        d = self.answerd("--calls", "1", "--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        self.call()
        self.assertEqual(d.wait_exit(90), 0, d.text())
        self.assertFalse(os.path.lexists(old))
        self.assertEqual(self.there(self.aside, b), sorted(PARTS + (".deleted",)))


if __name__ == "__main__":
    unittest.main()
