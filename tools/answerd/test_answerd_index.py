"""answerd on its index of the messages: each call is filed as one row and
the inbox's pages are written from the index, not from the spool; what
follows a call (the sound file, the pages, the --on-message command) runs
while the next caller is answered; a damaged or locked index costs nothing
but a warning. Real programs throughout, as in test_answerd."""

import os
import re
import sqlite3
import time

from rig.spool import fill, put_message, stem_of
from rig.answerd import Rig, parse_inbox, pvftools_missing, wait_for

INDEX = ".index.sqlite"


class IndexedSpoolTest(Rig):

    def rows(self):
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.messages, INDEX), uri=True)
        try:
            return [(os.fsdecode(n), c, w) for n, c, w in
                    con.execute("SELECT name, caller_number, wav FROM message ORDER BY at DESC, seq DESC")]
        finally:
            con.close()

    def page(self, name="index.html"):
        with open(os.path.join(self.messages, name), encoding="utf-8") as f:
            return f.read()

    def call(self, variant, *sim_args):
        path, _ = self.caller("c%d.msg" % variant, 3600, variant)
        # The caller hangs up (busy tone): the shortest whole call.
        return self.sim("--caller", path, "--caller-hangs-up", "busy", "--ring", "0", "--ring-after", "5", *sim_args)

    def test_a_call_is_one_row_and_the_pages_come_from_the_index(self):
        old = fill(self.messages, 120, start=time.time() - 86400, sound=True)
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        self.assertEqual(len(self.rows()), 120)
        # Changed by hand after the start: a call does not read it again;
        # one taken out by hand is found by its name.
        with open(os.path.join(self.messages, old[0][:-4] + ".log"), "a") as f:
            f.write("Caller: 5559999 EDITED\n")
        for ext in (".msg", ".wav", ".log"):
            os.unlink(os.path.join(self.messages, old[7][:-4] + ext))
        self.assertEqual(self.call(1, "--cid", "5551234,NEW CALLER").finish(90), 0)
        d.wait_line(r" call at .*: [\d.]+ s message", 60)
        wait_for("the hand's change found", lambda: old[7] not in [n for n, _, _ in self.rows()], 30)
        self.assertEqual(len(self.rows()), 120)
        rows = self.rows()
        new = self.messages_in_order()[-1]
        # Its sound file, where the converter's tools are there to make it.
        sound = 0 if pvftools_missing() else 1
        self.assertEqual(rows[0], (new, "5551234", sound))
        # 120 messages: index.html holds the newest 20, two pages of 50 the rest.
        wait_for("the pages", lambda: len(parse_inbox(self.page()).entries) == 20, 30)
        first = parse_inbox(self.page())
        self.assertIn("NEW CALLER", first.entries[0]["text"])
        self.assertEqual(first.entries[0]["audio"], [new[:-4] + ".wav"] if sound else [])
        self.assertIn('href="index-2.html"', self.page())
        self.assertIn('<a rel="prev" href="index.html">Newer</a>\n<span>Page 2 of 3</span>\n'
                      '<a rel="next" href="index-1.html">Older</a>', self.page("index-2.html"))
        older = [parse_inbox(self.page("index-%d.html" % n)).entries for n in (2, 1)]
        self.assertEqual([len(e) for e in older], [50, 50])
        self.assertIn("CALLER 0", older[1][-1]["text"])
        self.assertNotIn("EDITED", self.page("index-1.html"))
        self.assertNotIn(old[7], "".join(self.page(p) for p in ("index.html", "index-2.html", "index-1.html")))
        d.stop()
        # Stopped with nothing to settle: the next start reads no log, and
        # still finds what was put in or taken out by hand.
        self.assertTrue(os.path.exists(os.path.join(self.messages, ".answerd.settled")))
        for ext in (".msg", ".wav", ".log"):
            os.unlink(os.path.join(self.messages, old[5][:-4] + ext))
        d2 = self.answerd("--max-pause", "0.3")
        d2.wait_line(r"^answerd: answering in ", 30)
        self.assertEqual(len(self.rows()), 119)
        self.assertNotIn(old[5], "".join(self.page(p) for p in ("index.html", "index-2.html", "index-1.html")))
        self.assertEqual(len(parse_inbox(self.page()).entries), 19)

    def folder_stamp(self):
        st = os.stat(self.messages)
        return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)

    def kept_stamp(self):
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.messages, INDEX), uri=True)
        try:
            return tuple(con.execute("SELECT dev, ino, mtime_ns, ctime_ns FROM folder_stamp").fetchone() or ())
        except sqlite3.OperationalError:
            return None   # no stamp kept yet
        finally:
            con.close()

    def listed(self):
        """The messages on every page of the inbox, newest first."""
        pages = ["index.html"] + sorted((n for n in os.listdir(self.messages) if re.match(r"index-\d+\.html$", n)),
                                        key=lambda n: -int(n[6:-5]))
        return [[os.path.basename(l) for l in e["links"] if l.endswith(".msg")][0]
                for p in pages for e in parse_inbox(self.page(p)).entries]

    def test_changes_by_hand_are_found_between_calls_and_starts_whatever_the_folder_times(self):
        def by_hand(change):
            """A change by hand that leaves messages/'s modification time as it was."""
            st = os.stat(self.messages)
            change()
            os.utime(self.messages, ns=(st.st_atime_ns, st.st_mtime_ns))

        old = fill(self.messages, 120, start=time.time() - 86400, sound=True)
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        # While answerd serves: an older message put in (it goes on the
        # oldest page), one taken out.
        older = stem_of(time.time() - 2 * 86400)
        by_hand(lambda: (put_message(self.messages, older, caller="5553333 BY HAND", sound=True),
                         [os.unlink(os.path.join(self.messages, old[9][:-4] + e)) for e in (".msg", ".wav")]))
        self.assertEqual(self.call(1).finish(90), 0)
        d.wait_line(r" call at ", 60)
        want = self.messages_in_order()[::-1]
        self.assertEqual((len(want), want[-1]), (121, older + ".msg"))
        try:
            wait_for("the pages", lambda: self.listed() == want, 30)
        except AssertionError:
            self.fail("listed %s, not %s" % (set(self.listed()) ^ set(want), want))
        self.assertIn("BY HAND", self.page("index-1.html"))
        # Once the folder is quiet the index keeps its stamp, and answerd's
        # stop keeps it in DIR: neither the inbox's next look nor the next
        # start need list the folder.
        wait_for("the folder's stamp in the index", lambda: self.kept_stamp() == self.folder_stamp(), 30)
        own = os.path.join(self.root, "owners-file")
        with open(own, "wb") as f:
            f.write(b"keep")
        os.symlink(own, os.path.join(self.box, ".answerd.index-stamp.new"))   # planted: never written through
        d.stop()
        with open(own, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        with open(os.path.join(self.box, ".answerd.index-stamp")) as f:
            self.assertEqual(tuple(int(v) for v in f.read().split()), self.folder_stamp())
        # While it is stopped: 62 taken out, so that the pages go from three
        # to two (index-2.html is one too many).
        self.assertTrue(os.path.exists(os.path.join(self.messages, "index-2.html")))
        by_hand(lambda: [os.unlink(os.path.join(self.messages, n[:-4] + e)) for n in want[-62:]
                         for e in (".msg", ".wav", ".log", ".report") if os.path.lexists(
                             os.path.join(self.messages, n[:-4] + e))])
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        wait_for("the pages", lambda: self.listed() == want[:-62], 30)
        self.assertFalse(os.path.exists(os.path.join(self.messages, "index-2.html")))
        self.assertEqual(sorted(n for n, _, _ in self.rows()), sorted(want[:-62]))
        d.stop()
        self.assertEqual(self.leftovers(), [])

    def test_the_next_caller_is_answered_while_the_last_message_is_settled(self):
        # The owner's command takes long for the first call; the next call
        # does not wait for it, and the next command, a quick one, does.
        done = os.path.join(self.root, "done")
        d = self.answerd("--max-pause", "0.3", "--calls", "2", "--on-message",
                         'if [ "$CALLER_NUMBER" = 5550001 ]; then sleep 20; fi; echo "$CALLER_NUMBER" >>%s' % done)
        d.wait_line(r"^answerd: answering in ", 30)
        first = self.call(1, "--cid", "5550001")
        wait_for("the first call", lambda: any(n.endswith(".log") for n in os.listdir(self.messages)), 60)
        self.call(2, "--cid", "5550002")   # there when the first call ends, as a real modem stays
        self.assertEqual(first.finish(90), 0)
        wait_for("the second message", lambda: len(self.messages_in_order()) == 2, 60)
        self.assertFalse(os.path.exists(done), "the second call waited for the first one's command")
        self.assertEqual(d.wait_exit(90), 0, d.text())
        with open(done) as f:
            self.assertEqual(f.read().split(), ["5550001", "5550002"])   # in order, each once
        summaries = [l for l in d.own() if " call at " in l]
        self.assertEqual(len(summaries), 2)
        self.assertIn("from 5550001", summaries[0])
        for name in self.messages_in_order():
            self.assertIn("answerd: --on-message command done", self.log_of(name))
            self.assertTrue(self.log_of(name).rstrip().endswith("answerd: call finished"), name)

    def test_a_damaged_or_locked_index_loses_nothing(self):
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        self.assertEqual(self.call(1).finish(90), 0)
        d.wait_line(r" call at ", 60)
        # Damaged while answerd was stopped: made anew from the files at
        # the start, which goes on as ever.
        d.stop()
        for suffix in ("-wal", "-shm"):
            self.assertFalse(os.path.exists(os.path.join(self.messages, INDEX + suffix)), suffix)
        with open(os.path.join(self.messages, INDEX), "wb") as f:
            f.write(b"\xff" * 8192)
        d = self.answerd("--max-pause", "0.3")
        d.wait_line(r"^answerd: answering in ", 30)
        d.wait_line(r"is damaged .*made anew from the message files", 30)
        self.assertEqual(self.call(2).finish(90), 0)
        d.wait_line(r" call at ", 60)
        self.assertEqual(sorted(n for n, _, _ in self.rows()), sorted(self.messages_in_order()))
        # Locked by another program for longer than answerd waits: the page
        # comes from the files, and the index catches up afterwards.
        holder = sqlite3.connect(os.path.join(self.messages, INDEX), isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        self.assertEqual(self.call(3).finish(90), 0)
        d.wait_line(r" call at ", 60, count=2)
        d.wait_line(r"database is locked; the inbox is made from the files", 30)
        names = self.messages_in_order()
        self.assertEqual(len(names), 3)
        self.assertEqual([e["links"][0] for e in parse_inbox(self.page()).entries], names[::-1])
        holder.execute("ROLLBACK")
        holder.close()
        self.assertEqual(self.call(4).finish(90), 0)
        d.wait_line(r" call at ", 60, count=3)
        self.assertEqual(sorted(n for n, _, _ in self.rows()), sorted(self.messages_in_order()))
        self.assertIsNone(d.proc.poll())
        self.assertFalse([l for l in d.errors() if re.search("Traceback|internal error", l)], d.errors())
