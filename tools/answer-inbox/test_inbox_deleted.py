"""The inbox's Delete sets a message aside in messages/deleted/ with all its
files, out of the page, the counts and the listing; the Deleted page lists
what that folder holds (set aside here or by phone) and Restore brings one
back whole, with the session's token, only by a name that folder holds and
never over a message in the list. Served by answer-inbox as a process; the
Deleted view's Restore also in headless Chromium at a phone's size (skipped,
naming chromium, when it is missing)."""

import os
import re
import subprocess
import time
import unittest
import urllib.parse

from inbox_case import HERE, PASSWORD, Inbox, basic
from rig import browser
from rig.spool import put_message, stem_of

PARTS = (".msg", ".wav", ".log", ".report", ".played")


def note_of(headers):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)["note"][0]


class DeletedTest(Inbox):
    LABELS = ("user",)

    def setUp(self):
        super().setUp()
        self.messages = os.path.join(self.box, "messages")
        self.aside = os.path.join(self.messages, "deleted")

    def files_of(self, folder, stem):
        found = {}
        for ext in PARTS:
            try:
                with open(os.path.join(folder, stem + ext), "rb") as f:
                    found[ext] = f.read()
            except FileNotFoundError:
                pass
        return found

    def act(self, cookie, token, path, name, line="0"):
        status, headers, body = self.ask("POST", path, body={"token": token, "line": line, "name": name},
                                         password=None, cookie=cookie)
        return status, (note_of(headers) if status == 303 else body.decode())

    def test_a_delete_sets_the_message_aside_and_restore_brings_it_back_whole(self):
        stem = self.names[1][:-4]
        with open(os.path.join(self.messages, stem + ".played"), "w"):
            pass
        before = self.files_of(self.messages, stem)
        self.assertEqual(set(before), set(PARTS))
        self.serve()
        cookie, token = self.login()
        self.assertEqual(self.act(cookie, token, "/delete", self.names[1]), (303, "Deleted."))
        # Every file of it moved, none left, the moment stamped.
        self.assertEqual(self.files_of(self.aside, stem), before)
        self.assertEqual(self.files_of(self.messages, stem), {})
        self.assertLess(abs(os.stat(os.path.join(self.aside, stem + ".deleted")).st_mtime - time.time()), 120)
        page = self.page(cookie)
        self.assertNotIn(stem, page)
        self.assertIn('<span id="total">2</span> in all', page)
        self.assertIn('<span id="new">2</span>', page)
        self.assertEqual([l.split()[-1] for l in self.listing()], [self.names[2], self.names[0]])
        status, _, body = self.ask("GET", "/status", password=None, cookie=cookie)
        self.assertIn(b'"messages": 2', body)
        # The Deleted page lists it, with the caller and a Restore form.
        status, _, body = self.ask("GET", "/deleted", password=None, cookie=cookie)
        self.assertEqual(status, 200)
        deleted = body.decode()
        self.assertEqual(re.findall(r'<li class="deleted-message" data-line="0" data-name="([^"]+)"', deleted),
                         [self.names[1]])
        self.assertIn("5550001 CALLER 1", deleted)
        self.assertIn('action="/restore"', deleted)
        self.assertEqual(self.act(cookie, token, "/restore", self.names[1]),
                         (303, "Restored: the message is back in the list."))
        self.assertEqual(self.files_of(self.messages, stem), before)
        self.assertFalse(os.listdir(self.aside), "nothing of it left aside, the stamp neither")
        self.assertIn('data-name="%s"' % self.names[1], self.page(cookie))
        self.assertIn('<span id="total">3</span> in all', self.page(cookie))
        self.assertEqual(len(self.listing()), 3)
        # Once back, there is nothing more to restore.
        self.assertEqual(self.act(cookie, token, "/restore", self.names[1])[0], 404)

    def test_restore_takes_only_what_deleted_holds_and_never_overwrites(self):
        os.mkdir(self.aside)
        # Set aside by phone (answer stamps none): listed and restored too.
        by_phone = put_message(self.aside, stem_of(time.time() - 3600), caller="5550200 BY PHONE")
        # One of the same name as a message in the list.
        twin = put_message(self.aside, self.names[0][:-4], caller="5559999 TWIN")
        outside = put_message(self.tmp, "2026-01-01T00-00-00", caller="5550300 OUTSIDE")
        os.symlink(os.path.join(self.tmp, outside), os.path.join(self.aside, "2026-01-02T00-00-00.msg"))
        before = {folder: self.files_of(folder, twin[:-4]) for folder in (self.messages, self.aside)}
        self.serve()
        cookie, token = self.login()
        _, _, body = self.ask("GET", "/deleted", password=None, cookie=cookie)
        self.assertEqual(re.findall(r'data-name="([^"]+)"', body.decode()), [by_phone, twin])
        cases = [  # (name, line, status, note)
            (self.names[2], "0", 404, None),                  # in the list, not set aside
            ("none.msg", "0", 404, None),
            ("../" + self.names[2], "0", 404, None),
            ("../../ttyS0/messages/" + self.names[2], "0", 404, None),
            ("2026-01-02T00-00-00.msg", "0", 404, None),      # a link to a message elsewhere
            (".index.sqlite", "0", 404, None),
            (by_phone, "1", 404, None),                       # no such line
            (by_phone, "00", 404, None),
            (twin, "0", 303, "Not restored: a message of that name is in the list (%s)." % self.names[0]),
        ]
        for name, line, status, note in cases:
            with self.subTest(name=name, line=line):
                got = self.act(cookie, token, "/restore", name, line)
                self.assertEqual(got[0], status, got)
                if note is not None:
                    self.assertEqual(got[1], note)
        for folder, files in before.items():
            self.assertEqual(self.files_of(folder, twin[:-4]), files, "left as it was in %s" % folder)
        self.assertTrue(os.path.islink(os.path.join(self.aside, "2026-01-02T00-00-00.msg")))
        self.assertTrue(os.path.exists(os.path.join(self.tmp, outside)))
        # Without the session's token nothing is restored.
        for fields in ({"line": "0", "name": by_phone}, {"line": "0", "name": by_phone, "token": token[:-1]}):
            status, _, _ = self.ask("POST", "/restore", body=fields, password=None, cookie=cookie)
            self.assertEqual(status, 403)
        self.assertTrue(os.path.exists(os.path.join(self.aside, by_phone)))
        self.assertEqual(self.act(cookie, token, "/restore", by_phone)[0], 303)
        self.assertTrue(os.path.exists(os.path.join(self.messages, by_phone)))
        self.assertIn(by_phone, [l.split()[-1] for l in self.listing()])

    def test_the_service_and_a_member_of_its_group_share_the_folder(self):
        """The inbox (a member of the spool's group, umask 022) sets a message
        aside and answerd (the spool's owner) removes it for good; answer
        sets one aside and the inbox restores it."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run as the spool's users")
        service, member, group = 65531, 65533, 65530
        for folder, _, files in os.walk(self.box):
            os.chown(folder, service, group)
            for f in files:
                os.chown(os.path.join(folder, f), service, group)
                os.chmod(os.path.join(folder, f), 0o640)
        os.chmod(self.box, 0o750)
        os.chmod(self.messages, 0o2770)
        os.chown(self.password_file, member, member)

        def as_service(code):
            # The inbox's own interpreter (its first line's): one the spool's owner can run.
            r = subprocess.run(["/usr/bin/python3", "-c", "import sys; from answer_service import deleted\n" + code,
                                self.messages], cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, timeout=30, user=service, group=group, extra_groups=[],
                               env=dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(HERE), "answerd")))
            self.assertEqual(r.returncode, 0, r.stdout)
            return r.stdout

        def member_umask_022():
            os.setgroups([group])
            os.setgid(member)
            os.setuid(member)
            os.umask(0o022)
        self.serve(preexec=member_umask_022)
        cookie, token = self.login()
        self.assertEqual(self.act(cookie, token, "/delete", self.names[0]), (303, "Deleted."))
        self.assertEqual(os.stat(self.aside).st_mode & 0o070, 0o070, "the group's folder")
        self.assertEqual(as_service("print(deleted.empty_old(sys.argv[1], now=2e10))").split(), [
            "['%s']" % self.names[0][:-4]])
        self.assertEqual(os.listdir(self.aside), [])
        as_service("deleted.set_aside(sys.argv[1], %r)" % self.names[1])
        self.assertEqual(self.act(cookie, token, "/restore", self.names[1]),
                         (303, "Restored: the message is back in the list."))
        self.assertEqual(os.stat(os.path.join(self.messages, self.names[1])).st_uid, service)
        self.assertIn('data-name="%s"' % self.names[1], self.page(cookie))


class DeletedBrowserTest(Inbox):
    """Delete and Restore as the owner clicks them on a phone's screen."""

    LABELS = ("user", "optional-tools")

    def setUp(self):
        super().setUp()
        if not browser.binary():
            self.skipTest(browser.MISSING)

    def test_restore_from_the_deleted_view_at_a_phones_size(self):
        self.serve()
        tab = browser.Browser(self, self.tmp)
        tab.headers(Authorization=basic(PASSWORD))
        tab.call("Emulation.setDeviceMetricsOverride", session=True, width=390, height=844, deviceScaleFactor=2,
                 mobile=True)
        address = "http://%s/" % self.address
        tab.load(address)
        victim = tab.evaluate("document.querySelector('li.message').getAttribute('data-name')")
        tab.evaluate("window.confirm = function () { return true; }; "
                     "document.querySelector('li.message form.delete button').click(), 1")
        tab.wait_loaded("location.search.indexOf('note=Deleted.') > 0 && document.querySelector('.note') !== null")
        self.assertNotIn(victim, tab.evaluate("Array.from(document.querySelectorAll('li.message'))"
                                              ".map(function (li) { return li.getAttribute('data-name'); })"))
        tab.evaluate("document.querySelector('a[href=\"/deleted\"]').click(), 1")
        tab.wait_loaded("location.pathname === '/deleted' && document.querySelector('li.deleted-message') !== null")
        self.assertLessEqual(tab.evaluate("document.documentElement.scrollWidth"), 390)
        self.assertEqual(tab.evaluate("document.querySelector('li.deleted-message').getAttribute('data-name')"),
                         victim)
        button = tab.evaluate("(function (b) { var r = b.getBoundingClientRect();"
                              " return [b.textContent, r.right <= 390, r.height >= 24]; })"
                              "(document.querySelector('li.deleted-message form.restore button'))")
        self.assertEqual(button, ["Restore", True, True])
        tab.evaluate("document.querySelector('li.deleted-message form.restore button').click(), 1")
        tab.wait_loaded("location.search.indexOf('note=Restored') > 0 && document.querySelector('.note') !== null")
        self.assertEqual(tab.evaluate("document.querySelectorAll('li.deleted-message').length"), 0)
        self.assertTrue(os.path.exists(os.path.join(self.box, "messages", victim)))
        tab.load(address)
        self.assertEqual(tab.evaluate("document.querySelector('li.message').getAttribute('data-name')"), victim)
        self.assertEqual(tab.evaluate("document.getElementById('total').textContent"), "3")
        tab.stop()


if __name__ == "__main__":
    unittest.main()
