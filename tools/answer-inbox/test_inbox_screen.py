"""The blocked and screened calls' buttons and "Mark as new", asked of
answer-inbox as a process over HTTP: Unblock takes just that number off
DIR/blocked, Allow puts it on DIR/allowed, the owner's other lines, the
list's mode and owner kept and the list replaced whole; only a call the page
shows, by the number answer's record of it has, and only with the session's
token; a message marked new again counts as new; and the real answer, called
by the simulator, reads the lists so written."""

import json
import os
import re
import time
import unittest
import urllib.parse

from inbox_case import SIZES, Inbox, stat_mode
from rig import browser
from rig.answer import Answer
from rig.sim import Sim
from rig.spool import report_text
from rig.voicedata import message

OWNERS_BLOCKED = b"# the owner's own\n0900*\n555 1234  # the Does\n5551234\n5559999"
OWNERS_ALLOWED = b"# family\n5552222\n"
# The calls log's lines: the call's start, its kind, its caller, its trace.
CALLS = (("2026-01-01 10:00:00", "blocked", "5551234", "JOHN DOE"),
         ("2026-01-01 11:00:00", "blocked", "private", ""),
         ("2026-01-02 10:00:00", "screened", "5550100", "ACME"),
         ("2026-01-02 11:00:00", "screened", "5550200", None),   # no record of this call
         ("2026-01-01 12:00:00", "blocked", "0900123", "PREMIUM"))
# The block list's entry that answer's record says blocked the call.
BLOCKED_BY = {"5551234": "555 1234", "0900123": "0900*", "private": "private"}


def trace_of(when):
    return when.replace(" ", "T").replace(":", "-") + ".log"


class ScreenCase(Inbox):
    """A line with blocked and screened calls (CALLS) and the owner's
    lists."""

    def setUp(self):
        super().setUp()
        self.messages = os.path.join(self.box, "messages")
        lines = []
        for when, kind, number, name in CALLS:
            log = trace_of(when)
            self.put(log, b"the call's trace\n", self.messages)
            if name is not None:
                record = dict(status=7, blocked=BLOCKED_BY[number]) if kind == "blocked" else dict(
                    status=9, challenge="no key")
                self.put(log[:-4] + ".report", report_text(caller_number=number, caller_name=name, **record).encode(),
                         self.messages)
            lines.append("%s\t%s\t%s\t%s\n" % (when, kind, ("%s %s" % (number, name or "")).strip(), log))
        self.put("calls.log", "".join(lines).encode(), self.messages)
        # A call's files that the calls log does not name.
        self.put("2026-01-03T10-00-00.log", b"not shown\n", self.messages)
        self.put("2026-01-03T10-00-00.report", report_text(caller_number="5557777").encode(), self.messages)
        self.blocked = self.put("blocked", OWNERS_BLOCKED, self.box)
        os.chmod(self.blocked, 0o640)
        self.allowed = os.path.join(self.box, "allowed")

    def post(self, cookie, path, fields):
        """(status, the note the page is sent back with, or the body)."""
        status, headers, body = self.ask("POST", path, body=fields, password=None, cookie=cookie)
        if status != 303:
            return status, body.decode()
        return status, urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)["note"][0]

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def calls_shown(self, cookie):
        """Each call turned away as the page shows it: its caller, its marks
        and its buttons."""
        page = self.page(cookie)
        out = []
        for item in re.findall(r'<li class="(?:blocked|screened)-call">(.*?)</li>', page, re.S):
            caller = re.search(r'<span class="caller">([^<]*)</span>', item).group(1)
            marks = re.findall(r'<span class="(?:blocked|allowed)-mark">([^<]*)</span>', item)
            buttons = re.findall(r'<form class="([a-z]+)" method="post" action="/\1">', item)
            out.append((caller, marks + buttons))
        return out


class ScreenTest(ScreenCase):
    LABELS = ("user",)

    def test_unblock_and_allow_change_that_number_alone(self):
        if os.geteuid() == 0:   # an owner and a group the inbox's user is not
            os.chown(self.blocked, 65534, 65534)
        before = os.stat(self.blocked)
        self.put("allowed", OWNERS_ALLOWED, self.box)
        self.serve()
        cookie, token = self.login()
        self.assertEqual(self.calls_shown(cookie), [
            ("0900123 PREMIUM", ["Blocked", "unblock", "allow"]),   # blocked by a prefix
            ("private", []),
            ("5551234 JOHN DOE", ["Blocked", "unblock", "allow"]),
            ("5550200", []),
            ("5550100 ACME", ["block", "allow"])])
        john, acme = trace_of(CALLS[0][0]), trace_of(CALLS[2][0])
        # answer may be reading the list at the ring: it keeps what it opened.
        with open(self.blocked, "rb") as reading:
            self.assertEqual(self.post(cookie, "/unblock", {"token": token, "line": "0", "call": john}),
                             (303, "5551234 is off the block list from the next call on."))
            self.assertEqual(reading.read(), OWNERS_BLOCKED)
        kept = b"# the owner's own\n0900*\n5559999"
        self.assertEqual(self.read(self.blocked), kept)
        after = os.stat(self.blocked)
        self.assertEqual((stat_mode(self.blocked), after.st_uid, after.st_gid),
                         (0o640, before.st_uid, before.st_gid))
        self.assertEqual(self.post(cookie, "/unblock", {"token": token, "line": "0", "call": john})[1][:40],
                         "5551234 was not on the block list as a n")
        self.assertEqual(self.read(self.blocked), kept)
        for _ in range(2):
            status, note = self.post(cookie, "/allow", {"token": token, "line": "0", "call": acme})
        self.assertEqual((status, note), (303, "5550100 was on the allow list already."))
        self.assertEqual(self.read(self.allowed), OWNERS_ALLOWED + b"5550100\n")
        self.assertEqual(self.calls_shown(cookie)[2::2], [
            ("5551234 JOHN DOE", ["block", "allow"]),
            ("5550100 ACME", ["Allowed", "block"])])
        # A prefix is the owner's: it stays, and so does its mark.
        self.assertEqual(self.post(cookie, "/unblock", {"token": token, "line": "0",
                                                        "call": trace_of(CALLS[4][0])})[1][:40],
                         "0900123 was not on the block list as a n")
        self.assertEqual(self.read(self.blocked), kept)
        self.assertEqual(self.calls_shown(cookie)[0], ("0900123 PREMIUM", ["Blocked", "unblock", "allow"]))
        # Blocked again from its row; no list yet: one is made.
        self.assertEqual(self.post(cookie, "/block", {"token": token, "line": "0", "call": john}),
                         (303, "Blocked 5551234 from the next call on."))
        self.assertEqual(self.read(self.blocked), kept + b"\n5551234\n")
        os.unlink(self.allowed)
        self.assertEqual(self.post(cookie, "/allow", {"token": token, "line": "0", "call": john})[0], 303)
        self.assertEqual((self.read(self.allowed), stat_mode(self.allowed)), (b"5551234\n", 0o660))
        self.assertEqual([n for n in os.listdir(self.box) if n.startswith(".")], [], "a new list left behind")

    def test_only_the_calls_shown_with_the_token(self):
        self.serve()
        cookie, token = self.login()
        _, other = self.login()
        shown = {"token": token, "line": "0", "call": trace_of(CALLS[2][0])}
        cases = (
            ("no token", "/allow", {k: v for k, v in shown.items() if k != "token"}, 403),
            ("another session's token", "/allow", dict(shown, token=other), 403),
            ("a number, not a call", "/allow", {"token": token, "line": "0", "number": "5557777"}, 404),
            ("a call the calls log does not name", "/allow", dict(shown, call="2026-01-03T10-00-00.log"), 404),
            ("a call without its record", "/allow", dict(shown, call=trace_of(CALLS[3][0])), 404),
            ("a private caller", "/allow", dict(shown, call=trace_of(CALLS[1][0])), 400),
            ("a path", "/block", dict(shown, call="../messages/" + shown["call"]), 404),
            ("the calls log itself", "/block", dict(shown, call="calls.log"), 404),
            ("another line", "/allow", dict(shown, line="1"), 404),
            ("a message not there", "/allow", {"token": token, "line": "0", "name": "5559999.msg"}, 404),
            # The number is the call's, whatever else the form says.
            ("a number beside the call", "/unblock", dict(shown, number="5559999"), 303),
        )
        for what, path, fields, status in cases:
            with self.subTest(what):
                self.assertEqual(self.post(cookie, path, fields)[0], status)
                self.assertEqual(self.read(self.blocked), OWNERS_BLOCKED)
                self.assertIsNone(self.read(self.allowed))

    def test_a_list_the_inbox_may_not_replace(self):
        """A folder the inbox cannot write: a number is still added in
        place, a removal is refused with why, the list as it was."""
        if os.geteuid() == 0:
            self.skipTest("root writes any folder")
        os.chmod(self.box, 0o555)
        self.addCleanup(os.chmod, self.box, 0o755)
        self.serve()
        cookie, token = self.login()
        call = {"token": token, "line": "0", "call": trace_of(CALLS[0][0])}
        self.assertEqual(self.post(cookie, "/unblock", call),
                         (303, "Not unblocked: the block list cannot be written (Permission denied)."))
        self.assertEqual(self.read(self.blocked), OWNERS_BLOCKED)
        self.assertEqual(self.post(cookie, "/block", {"token": token, "line": "0", "name": self.names[0]}),
                         (303, "Blocked 5550000 from the next call on."))
        self.assertEqual(self.read(self.blocked), OWNERS_BLOCKED + b"\n5550000\n")
        self.assertEqual(self.post(cookie, "/allow", call)[1],
                         "Not allowed: the allow list cannot be written (Permission denied).")

    def test_mark_as_new_counts_again(self):
        self.serve()
        cookie, token = self.login()
        name = self.names[1]
        played = os.path.join(self.messages, name[:-4] + ".played")

        def counts():
            page = self.page(cookie)
            title = re.search(r"<title>([^<]*)</title>", page).group(1)
            status = self.ask("GET", "/status", password=None, cookie=cookie)[2]
            return title, re.search(rb'"new": (\d+)', status).group(1).decode()

        self.assertEqual(counts(), ("(3) Messages", "3"))
        self.assertEqual(self.post(cookie, "/played", {"token": token, "line": "0", "name": name})[0], 204)
        self.assertEqual(counts(), ("(2) Messages", "2"))
        self.assertTrue(os.path.exists(played))
        for fields, status in (({"line": "0", "name": name}, 403), ({"token": token, "line": "0", "name": "x.msg"},
                                                                    404),
                               ({"token": token, "line": "0", "name": "../" + name}, 404)):
            self.assertEqual(self.post(cookie, "/mark-new", fields)[0], status, fields)
        self.assertTrue(os.path.exists(played))
        self.assertEqual(self.post(cookie, "/mark-new", {"token": token, "line": "0", "name": name}),
                         (303, "Marked as new."))
        self.assertFalse(os.path.exists(played))
        self.assertEqual(counts(), ("(3) Messages", "3"))
        self.assertIn("new", self.listing()[1].split())
        # The icon shows the count it is asked for, a number only.
        self.assertIn('<link rel="icon" href="/icon.svg?new=3"', self.page(cookie))
        for query, shown in (("?new=3", b"3"), ("?new=150", b"99+"), ("?new=0", None), ("?new=%C2%B2", None),
                             ("?new=-1", None), ("?new=%3Cscript%3E", None), ("?new=" + "9" * 7, None), ("", None)):
            status, headers, body = self.ask("GET", "/icon.svg" + query, password=None, cookie=cookie)
            self.assertEqual((status, headers["content-type"]), (200, "image/svg+xml"), query)
            self.assertEqual(re.findall(rb"<text[^>]*>([^<]*)</text>", body), [shown] if shown else [], query)
        self.assertEqual(self.ask("GET", "/icon.svg?new=3", password=None)[0], 401)


# In the page: the row of a call turned away by its caller's words, and
# whether an element shows.
ROW = ("(function (caller) { return Array.from(document.querySelectorAll('li.blocked-call, li.screened-call'))"
       ".find(function (li) { return li.querySelector('.caller').textContent === caller; }); })")
SEEN = "(function (e) { return !!e && (e.checkVisibility ? e.checkVisibility() : e.getClientRects().length > 0); })"
# Each element's words, when it shows and lies on the screen (a button or a
# link tall enough for a finger), or null.
ON_SCREEN = ("(function (e) { var r = e.getBoundingClientRect(); return %s(e) && r.left >= 0 && r.right <= "
             "innerWidth && (e.tagName === 'SPAN' || r.height >= 20) ? e.textContent : null; })" % SEEN)


class ScreenBrowserTest(ScreenCase):
    """The buttons as the owner uses them, in headless Chromium (skipped,
    naming chromium, when it is missing) at a phone's size and a
    desktop's: a caller called back, a call unblocked, a caller allowed, a
    message played and marked new again (the counts in the title and the
    icon following), a message deleted and restored."""

    LABELS = ("user", "optional-tools")

    def setUp(self):
        super().setUp()
        if not browser.binary():
            self.skipTest(browser.MISSING)

    def shown(self, tab, caller):
        """The marks and buttons of a call's row that show, on the screen."""
        return tab.evaluate("Array.from(%s(%s).querySelectorAll('.blocked-mark, .allowed-mark, button')).map(%s)"
                            % (ROW, json.dumps(caller), ON_SCREEN))

    def click(self, tab, button, note):
        tab.evaluate("%s.click(), 1" % button)
        tab.wait_loaded("location.search.indexOf('note=') > 0 && document.querySelector('.note') !== null && "
                     "document.querySelector('.note').textContent === %s" % json.dumps(note))

    def call_back(self, tab):
        link = "document.querySelector('li.message .caller a.call')"
        self.assertEqual(tab.evaluate(link + ".getAttribute('href')"), "tel:5550002")
        self.assertEqual(tab.evaluate("%s(%s)" % (ON_SCREEN, link)), "5550002 CALLER 2")

    def press(self, tab, caller, before, form, note, after):
        """A button of a call's row pressed: the row's marks and buttons
        before, the note the page comes back with, the row after."""
        self.assertEqual(self.shown(tab, caller), before)
        self.click(tab, "%s(%s).querySelector('form.%s button')" % (ROW, json.dumps(caller), form), note)
        self.assertEqual(self.shown(tab, caller), after)

    def unblock(self, tab):
        self.press(tab, "5551234 JOHN DOE", ["Blocked", "Unblock", "Allow"], "unblock",
                   "5551234 is off the block list from the next call on.", ["Block", "Allow"])
        self.assertEqual(self.read(self.blocked), b"# the owner's own\n0900*\n5559999")

    def allow(self, tab):
        self.press(tab, "5550100 ACME", ["Block", "Allow"], "allow",
                   "Allowed 5550100: from the next call on it skips the challenge and the block list.",
                   ["Block", "Allowed"])
        self.assertEqual(self.read(self.allowed), b"5550100\n")

    def icon_count(self, tab):
        """The count the page's icon shows, as its SVG has it."""
        return tab.evaluate("fetch(document.querySelector('link[rel=icon]').href).then(function (r) {"
                            " return r.text(); }).then(function (t) {"
                            " var m = /<text[^>]*>([^<]*)<\\/text>/.exec(t); return m ? m[1] : null; })")

    def mark_as_new(self, tab):
        first = "document.querySelector('li.message')"
        button = first + ".querySelector('form.mark-new button')"
        self.assertEqual(tab.evaluate("[document.title, %s(%s)]" % (SEEN, button)), ["(3) Messages", False])
        tab.evaluate(first + ".querySelector('audio').play().catch(function () {}), 1")
        tab.wait_for("document.title === '(2) Messages' && document.getElementById('new').textContent === '2'")
        self.assertEqual(self.icon_count(tab), "2")
        self.assertEqual(tab.evaluate("%s(%s)" % (ON_SCREEN, button)), "Mark as new")
        played = os.path.join(self.messages, self.names[2][:-4] + ".played")
        deadline = time.monotonic() + 30
        while not os.path.exists(played):   # the play's mark, sent on its own, before the button
            self.assertLess(time.monotonic(), deadline, "the play was not marked on the server")
            time.sleep(0.05)
        self.click(tab, button, "Marked as new.")
        self.assertEqual(tab.evaluate("[document.title, document.getElementById('new').textContent, %s.className, "
                                      "%s(%s)]" % (first, SEEN, button)),
                         ["(3) Messages", "3", "message unplayed", False])
        self.assertEqual(self.icon_count(tab), "3")
        self.assertFalse(os.path.exists(played))

    def restore(self, tab):
        """The oldest message deleted, then brought back from Deleted."""
        victim = "document.querySelectorAll('li.message')[2]"
        name = tab.evaluate(victim + ".getAttribute('data-name')")
        tab.evaluate("window.confirm = function () { return true; }; %s.querySelector('form.delete button')"
                     ".click(), 1" % victim)
        tab.wait_loaded("document.querySelector('.note') !== null && "
                     "document.querySelector('.note').textContent === 'Deleted.'")
        self.assertEqual(tab.evaluate("document.querySelectorAll('li.message').length"), 2)
        self.assertTrue(tab.evaluate("%s(document.querySelector('a[href=\"/deleted\"]'))" % SEEN))
        tab.evaluate("document.querySelector('a[href=\"/deleted\"]').click(), 1")
        tab.wait_loaded("location.pathname === '/deleted' && document.querySelector('li.deleted-message') !== null")
        button = "document.querySelector('li.deleted-message form.restore button')"
        self.assertEqual(tab.evaluate("[document.querySelector('li.deleted-message').getAttribute('data-name'), "
                                      "%s(%s)]" % (ON_SCREEN, button)), [name, "Restore"])
        self.click(tab, button, "Restored: the message is back in the list.")
        self.assertTrue(os.path.exists(os.path.join(self.messages, name)))
        tab.load("http://%s/" % self.address)
        self.assertEqual(tab.evaluate(victim + ".getAttribute('data-name')"), name)

    def test_the_buttons_at_each_size(self):
        self.serve()
        for size in SIZES:
            self.put("blocked", OWNERS_BLOCKED, self.box)
            if os.path.exists(self.allowed):
                os.unlink(self.allowed)
            tab = self.tab_at(size)
            for step in (self.call_back, self.unblock, self.allow, self.mark_as_new, self.restore):
                with self.subTest(size=size, step=step.__name__):
                    step(tab)
                    self.assertLessEqual(tab.evaluate("document.documentElement.scrollWidth"), SIZES[size][0])
            tab.stop()


class ListsCallTest(ScreenCase):
    """The lists the buttons wrote, read by the real answer at a call: the
    caller taken off the block list is challenged, not blocked; the caller
    allowed skips the challenge and leaves a message."""

    LABELS = ("user",)
    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_answer_reads_the_lists_the_inbox_wrote(self):
        self.put("allowed", OWNERS_ALLOWED, self.box)
        self.serve()
        cookie, token = self.login()
        for path, when in (("/unblock", CALLS[0][0]), ("/allow", CALLS[2][0])):
            self.assertEqual(self.post(cookie, path, {"token": token, "line": "0", "call": trace_of(when)})[0], 303)
        calls = []
        for i, (cid, status, said) in enumerate((
                ("5551234,JOHN DOE", 9, "Challenging the caller: a key within 5 s lets them leave a message"),
                ("5550100,ACME", 0, "Allowed: 5550100 ACME (5550100)"),
                ("0900555,PREFIX", 7, "Blocked: 0900555 PREFIX (0900*)"))):
            d = os.path.join(self.tmp, "call-%d" % i)
            os.mkdir(d)
            self.put("greet1.msg", message(700, 1), where=d)
            self.put("greet2.msg", message(300, 2), where=d)
            self.put("challenge.msg", message(700, 3), where=d)
            sim = Sim(self, "--speed", 10, "--ring-after", 1, "--cid", cid, "--keys-during-playback", "-",
                      "--caller", self.put("caller.msg", message(3600, 4), where=d), where=d,
                      link=os.path.join(d, "modem"), timeout=150)
            answer = Answer(self, d, sim.link, args=["--caller-id", "--challenge", "--block", self.blocked,
                                                     "--allow", self.allowed])
            calls.append((answer, sim, cid, status, said))
        for answer, sim, cid, status, said in calls:
            with self.subTest(cid):
                self.assertEqual(answer.wait(120), status, "\n".join(answer.lines()))
                sim.finish(30)
                self.assertIn(said, answer.lines())


if __name__ == "__main__":
    unittest.main()
