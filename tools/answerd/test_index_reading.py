"""Reading the index (answer_service/index_query.py) on real spools and a
real database: walking by key visits every message once whatever their
times, the search takes its text literally, the counts kept beside the rows
stay right through every change, and an index of the layout before is
carried over with its rows."""

import os
import sqlite3
import time

from answer_service import index, index_query
from rig.case import Case
from rig.spool import fill, put_message, stem_of

# Callers whose text FTS5 would read as its own syntax, each found by a
# search for a piece of it and only then.
ODD_CALLERS = (('5551000 SAYS "HI"', '"HI"'), ("5551001 STAR*GAZER", "AR*G"), ("5551002 NEAR(ME)", "NEAR("),
               ("5551003 ^CARET", "^CA"), ("5551004 NUMBER:ONE", "R:O"), ("5551005 A AND B OR NOT C", "AND B OR"),
               ("5551006 {COL} - X", "{COL}"), ("5551007 100% _ONE_", "% _"))


def walk_all(ix, older, step, search=None):
    """Every message, walking by key step by step from one end."""
    seen, key = [], None
    while True:
        rows = ix.walk(key, older, step, search)
        seen += [r.name for r in rows]
        if len(rows) < step:
            return seen
        last = rows[-1]
        key = (last.at, last.seq, os.fsencode(last.name))


class IndexReadingTest(Case):
    LABELS = ("user",)

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.work, "messages")
        os.makedirs(self.folder)

    def open(self):
        ix = index.Index(self.folder)
        self.addCleanup(ix.close)
        ix.sync(full=True)
        return ix

    def test_walking_by_key_visits_every_message_once_in_order(self):
        # Seven calls in one second (seq 1 to 7), and more a second apart
        # on either side: the time alone does not tell them apart.
        now = time.time() - 3600
        names = fill(self.folder, 5, start=now - 100, step=1)
        names += [put_message(self.folder, stem_of(now, n), caller="555%04d SAME SECOND" % n) for n in range(1, 8)]
        names += fill(self.folder, 4, start=now + 10, step=1)
        ix = self.open()
        newest_first = [r.name for r in ix.rows()]
        self.assertEqual(sorted(newest_first), sorted(names))
        for step in (1, 2, 3, 50):
            self.assertEqual(walk_all(ix, True, step), newest_first, step)
            self.assertEqual(walk_all(ix, False, step), newest_first[::-1], step)
        same = [r.name for r in ix.rows(search="SAME SECOND")]
        self.assertEqual(walk_all(ix, True, 2, "SAME SECOND"), same)
        self.assertEqual(len(same), 7)
        # From a key, inclusive or not; a key of no message is a place too.
        third = ix.rows()[2]
        key = (third.at, third.seq, os.fsencode(third.name))
        self.assertEqual([r.name for r in ix.walk(key, True, 2, inclusive=True)], newest_first[2:4])
        self.assertEqual([r.name for r in ix.walk(key, False, 2)], newest_first[1::-1])
        gone = ix.rows()[5]
        ix.delete(gone.name)
        self.assertEqual([r.name for r in ix.walk((gone.at, gone.seq, os.fsencode(gone.name)), True, 1)],
                         [newest_first[6]])

    def test_the_search_text_is_plain_text_whatever_it_holds(self):
        fill(self.folder, 3)
        odd = [put_message(self.folder, stem_of(time.time() - 600 + i), caller=c) for i, (c, _) in enumerate(ODD_CALLERS)]
        ix = self.open()
        for name, (caller, piece) in zip(odd, ODD_CALLERS):
            self.assertEqual([r.name for r in ix.rows(search=piece)], [name], piece)
            self.assertEqual(ix.count(piece), (1, 1), piece)
        for text, found in (('"', odd[0]), ('""', None), ("*", odd[1]), ("(", odd[2]), ("NEAR(a b)", None),
                            ("a OR b", None), ("'", None), ("\0", None), ('" OR "', None), ("number:5", None),
                            ("CALLER*", None), ("%%%", None), ("___", None), ("\\", None), ("*:", None)):
            self.assertEqual([r.name for r in ix.rows(search=text)], [found] if found else [], text)
            self.assertEqual(ix.count(text), (1, 1) if found else (0, 0), text)
        # As LIKE: ASCII letters in either case; a piece of the number too.
        self.assertEqual([r.name for r in ix.rows(search="star*gazer")], [odd[1]])
        self.assertEqual(len(ix.rows(search="555")), 3 + len(ODD_CALLERS))

    def test_a_search_of_many_messages_and_of_few_finds_the_same(self):
        names = fill(self.folder, index_query.CANDIDATES + 20, start=time.time() - 86400 * 30, step=60)
        ix = self.open()
        # "CALLER" is in every name: more than the trigram look-up takes one
        # by one. "CALLER 10" is in a few.
        self.assertEqual(ix.count("CALLER"), (len(names), len(names)))
        self.assertEqual([r.name for r in ix.rows(0, 3, "CALLER")], names[:-4:-1])
        few = [n for i, n in enumerate(names) if "CALLER 10" in "CALLER %d" % i]
        self.assertEqual(sorted(r.name for r in ix.rows(search="CALLER 10")), sorted(few))
        self.assertEqual(walk_all(ix, True, 7, "caller 10"), [r.name for r in ix.rows(search="CALLER 10")])

    def test_the_counts_stay_right_through_every_change(self):
        names = fill(self.folder, 6)
        ix = self.open()
        folder = self.folder

        def by_hand_played():
            open(os.path.join(folder, names[4][:-4] + ".played"), "w").close()
            ix.sync()

        def by_hand_removed():
            for ext in (".msg", ".log", ".report"):
                os.unlink(os.path.join(folder, names[5][:-4] + ext))
            ix.sync()

        def read_again():
            ix.put(names[0])
            ix.sync(full=True)

        steps = (("as filed", lambda: None, (6, 6)),
                 ("played", lambda: ix.mark_played(names[0]), (6, 5)),
                 ("played twice", lambda: ix.mark_played(names[0]), (6, 5)),
                 ("a played one read again", read_again, (6, 5)),
                 ("deleted", lambda: ix.delete(names[1]), (5, 4)),
                 ("a played one deleted", lambda: ix.delete(names[0]), (4, 4)),
                 ("a new message", lambda: ix.put(put_message(folder, stem_of(time.time()), caller="5559999 NEW")),
                  (5, 5)),
                 ("played by hand", by_hand_played, (5, 4)),
                 ("removed by hand", by_hand_removed, (4, 3)))
        for what, step, counts in steps:
            step()
            self.assertEqual(ix.count(), counts, what)
            rows = ix.rows()
            self.assertEqual((len(rows), sum(1 for r in rows if not r.played)), counts, what)
            self.assertEqual(len(ix.rows(search="555")), counts[0], what)
        self.assertEqual(ix.rows(search="5559999")[0].caller(), "5559999 NEW")

    def test_an_index_of_the_layout_before_keeps_its_rows(self):
        names = fill(self.folder, 4)
        ix = self.open()
        ix.mark_played(names[2])
        before = ix.rows()
        ix.close()
        # The layout before: the same rows, the name the primary key, no
        # tally and no search. A row that only the index has shows that the
        # rows were carried over, not read again from the files.
        con = sqlite3.connect(os.path.join(self.folder, index.FILE))
        con.executescript("DROP TRIGGER message_added; DROP TRIGGER message_removed; DROP TRIGGER message_marked;"
                          "DROP TRIGGER message_caller; DROP TABLE tally; DROP TABLE message_search; ALTER TABLE message RENAME TO m;"
                          "CREATE TABLE message AS SELECT * FROM m; DROP TABLE m;"
                          "ALTER TABLE message DROP COLUMN id;"
                          "UPDATE message SET caller_name = 'ONLY IN THE INDEX' WHERE name = CAST('%s' AS BLOB);"
                          "PRAGMA user_version=3;" % names[0])
        con.close()
        warnings = []
        ix = index.Index(self.folder, warnings.append)
        self.addCleanup(ix.close)
        self.assertEqual(warnings, [])
        self.assertFalse(ix.rebuilt)
        self.assertEqual([r.name for r in ix.rows()], [r.name for r in before])
        self.assertEqual(ix.count(), (4, 3))
        self.assertEqual([r.name for r in ix.rows(search="only in the")], [names[0]])
