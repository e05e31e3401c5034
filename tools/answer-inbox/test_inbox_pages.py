"""The inbox's pages as a client walks them, answer-inbox as a process on
real spools: the pager's links by key visit every message once, both ways,
whatever their times; a search is plain text whatever it holds; the counts
follow every change, a change by hand too whatever the folder's times say;
and a page is read while another program holds the
index's write lock."""

import html
import json
import os
import re
import sqlite3
import time
import urllib.parse

from inbox_case import Inbox
from rig.answerd import wait_for
from rig.spool import fill, put_message, stem_of

INDEX = ".index.sqlite"   # answerd's index of a spool's messages
LISTED = re.compile(r'data-line="(\d)" data-name="([^"]+)"')


def link(page, rel):
    m = re.search(r'<a rel="%s" href="([^"]+)"' % rel, page)
    return html.unescape(m.group(1)) if m else None


class PagesTest(Inbox):
    LABELS = ("user",)

    def walk(self, cookie, start, rel):
        """Every message on the pages from start on, by the pager's rel
        links, as (line, name); and the pages' "Page N of M"."""
        seen, labels, path = [], [], start
        for _ in range(100):
            page = self.page(cookie, path[1:])
            seen += LISTED.findall(page)
            labels += re.findall(r"Page \d+ of \d+", page)
            path = link(page, rel)
            if path is None:
                return seen, labels
        self.fail("the pages never end")

    def test_the_pagers_links_visit_every_message_once_both_ways(self):
        # Two lines with the very same names, and 30 calls within one
        # second on each: the time tells nothing apart, nor the name across
        # lines.
        other = os.path.join(self.work, "ttyACM0")
        when = time.time() - 3600
        everything = [("0", n) for n in self.names]
        for line, box in (("0", self.box), ("1", other)):
            folder = os.path.join(box, "messages")
            names = fill(folder, 40, start=when - 4000, step=60)
            names += [put_message(folder, stem_of(when, n), caller="555%04d SAME" % n) for n in range(1, 31)]
            everything += [(line, n) for n in names]
        self.serve(dirs=[self.box, other])
        cookie, _ = self.login()
        forward, labels = self.walk(cookie, "/", "next")
        self.assertEqual(sorted(forward), sorted(everything))
        self.assertEqual(len(set(forward)), len(forward))
        self.assertEqual(labels, ["Page %d of 3" % n for n in (1, 2, 3)])
        first = self.page(cookie)
        backward, labels = self.walk(cookie, link(first, "last"), "prev")
        # From the oldest page on: each page newest first, the pages oldest first.
        oldest_first = forward[::-1]
        self.assertEqual(backward, [x for n in range(0, len(forward), 50) for x in oldest_first[n:n + 50][::-1]])
        self.assertEqual(labels, ["Page %d of 3" % n for n in (3, 2, 1)])
        # A link stays the same page when messages come in before it.
        second = link(first, "next")
        before = LISTED.findall(self.page(cookie, second[1:]))
        put_message(os.path.join(self.box, "messages"), stem_of(time.time()), caller="5550101 NEW")
        self.wait_for_total(cookie, len(everything) + 1)
        self.assertEqual(LISTED.findall(self.page(cookie, second[1:])), before)
        # A key that is not one is the first page; never a failure.
        for bad in ("older=x", "older=1/2/3", "newer=%ff/1/0/a", "older=" + "9" * 5000, "oldest=1&page=x",
                    "older=2026-01-01%2000:00:00/99999999999999/0/a", "&".join(["page=2"] * 11)):
            self.assertTrue(LISTED.findall(self.page(cookie, "?" + bad)), bad)

    def wait_for_total(self, cookie, total):
        deadline = time.monotonic() + 30
        while json.loads(self.ask("GET", "/status", password=None, cookie=cookie)[2])["messages"] != total:
            self.assertLess(time.monotonic(), deadline, "the count never came to %d" % total)
            time.sleep(0.2)

    def test_a_search_is_plain_text_whatever_it_holds(self):
        folder = os.path.join(self.box, "messages")
        odd = {'"HI"': put_message(folder, stem_of(time.time() - 600), caller='5551000 SAYS "HI"'),
               "NEAR(": put_message(folder, stem_of(time.time() - 500), caller="5551001 NEAR(ME)"),
               "AR*G": put_message(folder, stem_of(time.time() - 400), caller="5551002 STAR*GAZER")}
        self.serve()
        cookie, _ = self.login()
        for text, name in list(odd.items()) + [('"', odd['"HI"']), ("*", odd["AR*G"])]:
            page = self.page(cookie, "?q=" + urllib.parse.quote(text))
            self.assertEqual([n for _, n in LISTED.findall(page)], [name], text)
        for text in ('" OR "', "NEAR(a b)", "a OR b", "CALLER*", "number:5", "%", "\0", "\\", "^x", "x" * 100):
            page = self.page(cookie, "?q=" + urllib.parse.quote(text))
            self.assertEqual(LISTED.findall(page), [], text)
            self.assertIn('<span id="total">0</span> in all', page, text)

    def test_the_counts_follow_every_change(self):
        self.serve()
        cookie, token = self.login()
        folder = os.path.join(self.box, "messages")

        def post(path, name):
            status, _, _ = self.ask("POST", path, body={"line": "0", "name": name, "token": token}, password=None,
                                    cookie=cookie)
            self.assertIn(status, (204, 303), path)

        steps = (("as served", lambda: None, (3, 3)),
                 ("played", lambda: post("/played", self.names[0]), (3, 2)),
                 ("played again", lambda: post("/played", self.names[0]), (3, 2)),
                 ("a played one deleted", lambda: post("/delete", self.names[0]), (2, 2)),
                 ("deleted", lambda: post("/delete", self.names[1]), (1, 1)),
                 ("a new message by hand", lambda: put_message(folder, stem_of(time.time()), caller="5551212"),
                  (2, 2)))
        for what, step, (total, new) in steps:
            step()
            self.wait_for_total(cookie, total)
            status = json.loads(self.ask("GET", "/status", password=None, cookie=cookie)[2])
            self.assertEqual((status["messages"], status["new"]), (total, new), what)
            page = self.page(cookie)
            self.assertIn('<span id="new">%d</span> new, <span id="total">%d</span> in all' % (new, total), page,
                          what)
            self.assertEqual(len(LISTED.findall(page)), total, what)

    def test_a_message_by_hand_is_found_whatever_the_folders_times_say(self):
        self.serve()
        cookie, token = self.login()
        folder = os.path.join(self.box, "messages")

        def stamp():
            st = os.stat(folder)
            return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)

        def kept():
            """The inbox has listed the folder at a moment it could trust
            its stamp (kept in the index): a wait for a state."""
            def same():
                db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, INDEX), uri=True)
                try:
                    return db.execute("SELECT dev, ino, mtime_ns, ctime_ns FROM folder_stamp").fetchone() == stamp()
                except sqlite3.OperationalError:
                    return False   # none kept yet
                finally:
                    db.close()
            wait_for("the folder's stamp kept in the index", same, 30)

        def delete():
            status, _, _ = self.ask("POST", "/delete", body={"line": "0", "name": self.names.pop(), "token": token},
                                    password=None, cookie=cookie)
            self.assertEqual(status, 303)

        def by_hand(n):
            """A message put in by hand, the folder's times then set back as
            they were (as cp -a or rsync -t set them; as a clock that counts
            whole seconds leaves a change in the same second as another)."""
            st = os.stat(folder)
            name = put_message(folder, stem_of(time.time() - 60, n), caller="555%04d BY HAND" % n)
            os.utime(folder, ns=(st.st_atime_ns, st.st_mtime_ns))
            return name

        def delete_then_by_hand(n):
            delete()
            return by_hand(n)

        def by_hand_then_delete(n):
            name = by_hand(n)
            delete()
            return name

        # Each but the first once the inbox trusts the folder's stamp, so
        # that only the stamp can tell the change.
        steps = (("put in, its times set back", by_hand),
                 ("put in, its times set back, once the stamp is kept", by_hand),
                 ("put in right after a delete, at the delete's time", delete_then_by_hand),
                 ("put in, its times set back, right before a delete", by_hand_then_delete))
        shown = set(self.names)
        for n, (what, step) in enumerate(steps, 2):
            if n > 2:
                kept()
            new = step(n)
            shown = {m for m in shown if os.path.exists(os.path.join(folder, m))} | {new}
            deadline = time.monotonic() + 30
            while {m for _, m in LISTED.findall(self.page(cookie))} != shown:
                self.assertLess(time.monotonic(), deadline, "never shown as the files are: " + what)
                time.sleep(0.2)

    def test_a_page_is_read_while_another_program_holds_the_write_lock(self):
        self.serve()
        cookie, _ = self.login()
        # A change by hand, so that the server's sync wants to write too.
        new = put_message(os.path.join(self.box, "messages"), stem_of(time.time()), caller="5551212 LATE")
        db = sqlite3.connect(os.path.join(self.box, "messages", INDEX), isolation_level=None)
        self.addCleanup(db.close)
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE message SET caller_name = caller_name")
        # For longer than the server waits for a lock, and longer than it
        # waits between two looks at the folder: every page lists what the
        # index held before.
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline:
            page = self.page(cookie)
            self.assertNotIn("is not shown now", page)
            self.assertEqual(sorted(n for _, n in LISTED.findall(page)), sorted(self.names))
            time.sleep(0.5)
        # A server started meanwhile, whose first sync cannot write: it
        # serves the index as it is.
        first = self.proc
        self.serve()
        cookie2, _ = self.login()
        page = self.page(cookie2)
        self.assertEqual(sorted(n for _, n in LISTED.findall(page)), sorted(self.names))
        db.execute("COMMIT")
        self.wait_for_total(cookie2, 4)
        self.assertIn(new, self.page(cookie2))
        self.assertTrue(first.alive())
