"""answer-inbox as a process on real spools, asked as a second machine on
the network would ask it: plain HTTP clients for who may see what and for
what a request can do (the password, the session, the token, the paths,
the limits, the block list), headless Chromium for the page as the owner
uses it (skipped, naming chromium, when it is missing), and the owner's
list and delete commands, as root and as a member of the spool's group."""

import base64
import html
import json
import os
import re
import resource
import sqlite3
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

from inbox_case import HERE, INBOX, PASSWORD, Inbox, basic, stat_mode
from rig import browser
from rig.answer import Answer
from rig.answerd import ANSWERD, parse_inbox
from rig.sim import Sim
from rig.spool import fill, put_message, stem_of
from rig.voicedata import message


class AccessTest(Inbox):
    """Without the owner's password nothing is served, whatever is asked;
    with it, only the spool's messages, and an action only with its token."""

    def test_nothing_without_the_password(self):
        self.serve()
        wav = "/m/0/%s.wav" % self.names[0][:-4]
        paths = ["/", "/status", "/assets/page.js", wav, "/m/0/" + self.names[0], "/nothing", "/m/9/x.wav"]
        # Each wrong password from an address of its own, so that none waits
        # for the pause of the others.
        sources = ("127.0.0.%d" % n for n in range(20, 60))
        for password in (None, "wrong", ""):
            for path in paths:
                status, headers, body = self.ask("GET", path, password=password, source=next(sources))
                self.assertIn(status, (401, 429), (password, path))
                self.assertNotIn("strict-transport-security", headers)
                for secret in [n[:-4] for n in self.names] + ["CALLER", "5550"]:
                    self.assertNotIn(secret.encode(), body, path)
            status, _, _ = self.ask("POST", "/delete", body={"line": "0", "name": self.names[0]}, password=password,
                                    source=next(sources))
            self.assertIn(status, (401, 429))
        self.assertTrue(os.path.exists(os.path.join(self.box, "messages", self.names[0])))
        # Another user name with the right password is no owner.
        status, _, _ = self.ask("GET", "/", headers={"Authorization": basic(PASSWORD, "root")}, password=None)
        self.assertIn(status, (401, 429))
        self.assertTrue(any(re.search(r"wrong password from 127\.0\.0\.\d+$", l) for l in self.err.lines()))
        self.assertFalse(any(PASSWORD in l for l in self.out.lines() + self.err.lines()))

    def test_wrong_passwords_slow_their_sender_down(self):
        self.serve()
        statuses = [self.ask("GET", "/", password="guess %d" % i)[0] for i in range(3)]
        self.assertEqual(statuses, [401, 401, 401])
        # Even the right one waits for the pause now (a second), and is let in.
        start = time.monotonic()
        self.assertEqual(self.ask("GET", "/")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        # It cleared the address: three more are hashed without a pause.
        self.assertEqual([self.ask("GET", "/", password="again %d" % i)[0] for i in range(3)], [401, 401, 401])
        self.assertEqual(len([l for l in self.err.lines() if "wrong password from 127.0.0.1" in l]), 6)

    def test_a_session_spares_the_hash_and_ends_with_the_run(self):
        self.serve()
        cookie, token = self.login()
        self.assertIn("HttpOnly", self.ask("GET", "/")[1]["set-cookie"])
        # The cookie alone lets the owner in; a forged or altered one does not.
        self.assertEqual(self.ask("GET", "/status", password=None, cookie=cookie)[0], 200)
        name, value = cookie.split("=", 1)
        raw = bytearray(base64.urlsafe_b64decode(value))
        raw[10] ^= 1
        for bad in (name + "=" + base64.urlsafe_b64encode(bytes(raw)).decode(), name + "=x", name + "="):
            self.assertEqual(self.ask("GET", "/status", password=None, cookie=bad)[0], 401, bad)
        self.proc.terminate()
        self.serve()
        self.assertEqual(self.ask("GET", "/status", password=None, cookie=cookie)[0], 401)

    def test_nothing_outside_the_spool_is_served(self):
        messages = os.path.join(self.box, "messages")
        self.put("secret", b"the board's own file", self.work)
        stem = self.names[1][:-4]
        os.unlink(os.path.join(messages, stem + ".wav"))
        os.symlink(os.path.join(self.work, "secret"), os.path.join(messages, stem + ".wav"))
        put_message(messages, "planted", caller="5550000")
        self.serve()
        cookie, _ = self.login()
        wav = "/m/0/%s.wav" % self.names[0][:-4]
        self.assertEqual(self.ask("GET", wav, password=None, cookie=cookie)[0], 200)
        for path in ["/m/0/../../secret", "/m/0/..%2F..%2Fsecret", "/m/0/%2e%2e%2f%2e%2e%2fsecret",
                     "/m/0/" + stem + ".wav", "/m/0/.index.sqlite", "/m/0/../.index.sqlite", "/m/0/.answerd.lock",
                     "/m/0/%s.played" % self.names[0][:-4], "/m/1/" + self.names[0], "/m/00/" + self.names[0],
                     "/m/-1/" + self.names[0], "/m/0/" + self.names[0] + "%00.wav", "/m/0/greet1.msg",
                     "/m/0/..%2Ftest.msg", "/m/0/%2Fetc%2Fpasswd", "/m/0//etc/passwd", "/assets/../cli.py",
                     "/assets/%2e%2e%2fcli.py"]:
            status, _, body = self.ask("GET", path, password=None, cookie=cookie)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"board's own", body, path)

    def test_actions_need_their_sessions_token(self):
        self.serve()
        cookie, token = self.login()
        other_cookie, other_token = self.login()
        form = {"line": "0", "name": self.names[0]}
        for fields in (form, dict(form, token=""), dict(form, token=other_token), dict(form, token=token[:-1])):
            for path in ("/delete", "/played", "/restore"):
                status, _, _ = self.ask("POST", path, body=fields, password=None, cookie=cookie)
                self.assertEqual(status, 403, (path, fields))
        self.assertEqual(self.ask("GET", "/delete", password=None, cookie=cookie)[0], 404)
        self.assertEqual(self.ask("PUT", "/", password=None, cookie=cookie)[0], 405)
        self.assertTrue(os.path.exists(os.path.join(self.box, "messages", self.names[0])))
        status, headers, _ = self.ask("POST", "/delete", body=dict(form, token=token), password=None, cookie=cookie)
        self.assertEqual(status, 303)
        self.assertFalse(os.path.exists(os.path.join(self.box, "messages", self.names[0])))

    def test_huge_requests_and_slow_clients_are_cut_off(self):
        self.serve("--client-timeout", "2")
        cookie, token = self.login()
        status, _, _ = self.ask("GET", "/", headers={"X-Padding": "x" * 40000}, password=None, cookie=cookie)
        self.assertIn(status, (413, 414, 431))
        status, _, _ = self.ask("POST", "/played", body="token=%s&name=%s" % (token, "x" * 100000), password=None,
                                cookie=cookie, headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 413)
        # A client that starts a request and goes quiet is dropped; the
        # server answers others meanwhile.
        slow = socket.create_connection((self.host, self.port), timeout=30)
        self.addCleanup(slow.close)
        slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        start = time.monotonic()
        self.assertEqual(self.ask("GET", "/status", password=None, cookie=cookie)[0], 200)
        try:
            got = slow.recv(65536)
        except ConnectionResetError:
            got = b""
        self.assertLess(time.monotonic() - start, 20)
        self.assertNotIn(b"CALLER", got)
        self.assertTrue(self.proc.alive())

    def test_https_with_a_certificate(self):
        self.serve(*self.certificate())
        self.assertEqual(self.scheme, "https")
        status, headers, body = self.ask("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("Secure", headers["set-cookie"])
        self.assertIn(b"CALLER 2", body)
        # Every answer tells the browser to come back by HTTPS only.
        cookie = headers["set-cookie"].split(";")[0]
        for path, password, padding, want in (("/", PASSWORD, 0, 200), ("/", None, 0, 401),
                                              ("/nothing", PASSWORD, 0, 404), ("/status", None, 0, 200),
                                              ("/", None, 40000, 431)):
            status, headers, _ = self.ask("GET", path, password=password, cookie=cookie if want == 200 else None,
                                          headers={"X-Padding": "x" * padding} if padding else None)
            self.assertEqual((status, headers.get("strict-transport-security")), (want, "max-age=31536000"), path)
        plain = socket.create_connection((self.host, self.port), timeout=30)
        self.addCleanup(plain.close)
        plain.sendall(b"GET / HTTP/1.0\r\nAuthorization: %s\r\n\r\n" % basic(PASSWORD).encode())
        try:
            self.assertNotIn(b"CALLER", plain.recv(65536))
        except ConnectionResetError:
            pass

    def test_what_cannot_be_served_is_refused_at_the_start(self):
        with open(self.password_file, "rb") as f:
            good = f.read()
        for name, data, mode in (("empty", b"", 0o640), ("plain", PASSWORD.encode() + b"\n", 0o600),
                                 ("shown", good, 0o644)):
            os.chmod(self.put(name, data, self.tmp), mode)
        for args, words in ((["--password-file", os.path.join(self.tmp, "empty"), self.box], "no password hash"),
                            (["--password-file", os.path.join(self.tmp, "shown"), self.box],
                             "can be read by every user of this machine: make it 0640 (chmod 640 "),
                            (["--password-file", os.path.join(self.tmp, "plain"), self.box], "no password hash"),
                            (["--password-file", os.path.join(self.tmp, "none"), self.box], "No such file"),
                            ([self.box], "--password-file"),
                            (["--password-file", self.password_file, os.path.join(self.tmp, "nodir")],
                             "no such directory"),
                            (["--password-file", self.password_file, "--listen", "127.0.0.1", self.box], "ADDR:PORT"),
                            (["--password-file", self.password_file, "--tls-cert", self.password_file, self.box],
                             "go together")):
            r = subprocess.run([INBOX, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(words, r.stderr, args)


class OwnerTest(Inbox):
    """What the owner does from a phone or a laptop, seen by another
    client: marks, deletions, pages, search, several lines in one inbox;
    and the list and delete commands."""

    LABELS = ("user",)

    def test_marks_and_deletions_are_the_servers_for_every_client(self):
        self.serve()
        phone, phone_token = self.login()
        laptop, _ = self.login()
        self.assertIn('<span id="new">3</span>', self.page(laptop))
        status, _, _ = self.ask("POST", "/played", body={"token": phone_token, "line": "0", "name": self.names[2]},
                                password=None, cookie=phone)
        self.assertEqual(status, 204)
        page = self.page(laptop)
        self.assertIn('<span id="new">2</span>', page)
        self.assertRegex(page, r'<li class="message" data-line="0" data-name="%s">' % re.escape(self.names[2]))
        self.assertTrue(os.path.isfile(os.path.join(self.box, "messages", self.names[2][:-4] + ".played")))
        # Two browsers delete the same message: one deletes it, the other is
        # told it is gone already.
        form = {"token": phone_token, "line": "0", "name": self.names[1], "page": "1"}
        notes = []
        for _ in range(2):
            status, headers, _ = self.ask("POST", "/delete", body=form, password=None, cookie=phone)
            self.assertEqual(status, 303)
            notes.append(urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)["note"][0])
        self.assertEqual(notes, ["Deleted.", "That message was deleted already."])
        self.assertEqual(sorted(os.listdir(os.path.join(self.box, "messages"))),
                         sorted(f for f in os.listdir(os.path.join(self.box, "messages"))
                                if not f.startswith(self.names[1][:-4])))
        self.assertFalse([f for f in os.listdir(os.path.join(self.box, "messages")) if f.startswith(self.names[1][:-4])])
        self.assertNotIn(self.names[1], self.page(laptop))
        self.assertEqual([l.split()[-1] for l in self.listing()], [self.names[2], self.names[0]])
        # The files are the truth: without its index the marks are all there.
        self.proc.terminate()
        for suffix in ("", "-wal", "-shm"):
            try:
                os.unlink(os.path.join(self.box, "messages", ".index.sqlite" + suffix))
            except FileNotFoundError:
                pass
        self.serve()
        cookie, _ = self.login()
        self.assertIn('<span id="new">1</span> new, <span id="total">2</span> in all', self.page(cookie))

    def test_messages_by_phone_held_off_are_shown_and_lifted_with_the_token(self):
        lock = os.path.join(self.box, ".answerd-remote-lock")
        with open(lock, "w") as f:
            f.write("locked %d\n" % (time.time() + 3600))
        self.serve()
        cookie, token = self.login()
        _, _, body = self.ask("GET", "/", password=None, cookie=cookie)
        self.assertIn(b"Messages by phone are held off until", body)
        for fields in ({"line": "0"}, {"line": "0", "token": token[:-1]}):
            status, _, _ = self.ask("POST", "/remote-unlock", body=fields, password=None, cookie=cookie)
            self.assertEqual(status, 403, fields)
        self.assertTrue(os.path.exists(lock))
        status, _, _ = self.ask("POST", "/remote-unlock", body={"line": "0", "token": token}, password=None,
                                cookie=cookie)
        self.assertEqual(status, 303)
        self.assertFalse(os.path.exists(lock))
        _, _, body = self.ask("GET", "/", password=None, cookie=cookie)
        self.assertNotIn(b"held off", body)

    def test_several_lines_are_one_inbox_paged_newest_first(self):
        other = os.path.join(self.work, "ttyACM0")
        now = time.time()
        first = fill(os.path.join(self.box, "messages"), 60, start=now - 7200, step=60)
        second = fill(os.path.join(other, "messages"), 60, start=now - 7200 + 30, step=60)
        put_message(os.path.join(other, "messages"), stem_of(now - 10), caller="5557777 O'BRIEN & <SONS>")
        self.serve(dirs=[self.box, other])
        cookie, _ = self.login()
        pages = [self.page(cookie)]
        for _ in (2, 3):   # on by the pager's own links
            pages.append(self.page(cookie, html.unescape(re.search(r'rel="next" href="/([^"]+)"', pages[-1]).group(1))))
        self.assertNotIn('rel="next"', pages[-1])
        names = [re.findall(r'data-line="(\d)" data-name="([^"]+)"', p) for p in pages]
        self.assertEqual([len(n) for n in names], [50, 50, 24])
        everything = sorted([("0", n) for n in self.names + first] + [("1", n) for n in second]
                            + [("1", stem_of(now - 10) + ".msg")], key=lambda x: x[1], reverse=True)
        self.assertEqual(names[0] + names[1] + names[2], everything)
        self.assertIn("Page 2 of 3", pages[1])
        self.assertIn('<span class="line">ttyACM0</span>', pages[0])
        self.assertIn("O&#x27;BRIEN &amp; &lt;SONS&gt;", pages[0])
        found = self.page(cookie, "?q=" + urllib.parse.quote("o'brien"))
        self.assertEqual(re.findall(r'data-name="([^"]+)"', found), [stem_of(now - 10) + ".msg"])
        self.assertEqual(re.findall(r'data-name="([^"]+)"', self.page(cookie, "?q=%25")), [])
        self.assertEqual(len(re.findall(r'data-name=', self.page(cookie, "?q=CALLER+5"))), 2 * 11)

    def test_a_message_filed_by_hand_or_by_answerd_is_found(self):
        self.serve()
        cookie, _ = self.login()
        status = json.loads(self.ask("GET", "/status", password=None, cookie=cookie)[2])
        self.assertEqual(status["messages"], 3)
        new = put_message(os.path.join(self.box, "messages"), stem_of(time.time()), caller="5551212")
        deadline = time.monotonic() + 20
        while json.loads(self.ask("GET", "/status", password=None, cookie=cookie)[2])["messages"] != 4:
            self.assertLess(time.monotonic(), deadline, "the new message was not found")
            time.sleep(0.2)
        self.assertIn(new, self.page(cookie))

    def test_list_and_delete_commands(self):
        lines = self.listing()
        self.assertEqual([l.split()[-1] for l in lines], self.names[::-1])
        self.assertRegex(lines[0], r"^\S+ \S+  new  0\.1 s  5550002 CALLER 2  silence  %s$" % re.escape(self.names[2]))
        # Played, and a caller longer than any column: the mark goes, the columns stay.
        with open(os.path.join(self.box, "messages", self.names[1][:-4] + ".played"), "w"):
            pass
        long = put_message(os.path.join(self.box, "messages"), stem_of(time.time()),
                           caller="5551234 A NAME FAR LONGER THAN TWENTY", data_bytes=7200 * 12)
        lines = self.listing()
        self.assertEqual([l.split()[-1] for l in lines], [long] + self.names[::-1])
        self.assertEqual(len({l.index(".msg") for l in lines}), 1, lines)
        self.assertEqual(len({l.index(" s  ") for l in lines}), 1, lines)
        self.assertEqual([l.split()[2] for l in lines], ["new", "new", "0.1", "new"])
        for ext in (".msg", ".log"):
            os.unlink(os.path.join(self.box, "messages", long[:-4] + ext))
        for args, status, words in ((["delete", self.box, self.names[0][:-4]], 0, "deleted " + self.names[0]),
                                    (["delete", self.box, self.names[0]], 1, "no such message"),
                                    (["delete", self.box, "../ttyS0/messages/" + self.names[1]], 1, "no such message"),
                                    (["delete", os.path.join(self.tmp, "none"), "x"], 2, "no such directory"),
                                    (["list"], 2, "DIR")):
            r = subprocess.run([INBOX, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, status, (args, r.stdout))
            self.assertIn(words, r.stdout, args)
        self.assertEqual([l.split()[-1] for l in self.listing()], self.names[:0:-1])

    def test_a_member_of_the_spools_group_lists_and_deletes_without_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as the spool's users (setpriv)")
        service, member, group = 65531, 65533, 65530
        messages = os.path.join(self.box, "messages")
        self.serve()   # the inbox made the index, as root; the spool is then the service's
        self.proc.terminate()
        for folder, _, files in os.walk(self.box):
            os.chown(folder, service, group)
            for f in files:
                os.chown(os.path.join(folder, f), service, group)
                os.chmod(os.path.join(folder, f), 0o660 if f.startswith(".index.sqlite") else 0o640)
        os.chmod(self.box, 0o750)
        os.chmod(messages, 0o2770)
        as_member = ["setpriv", "--reuid=%d" % member, "--regid=%d" % member, "--groups=%d" % group]
        self.assertEqual(len(self.listing(user=as_member)), 3)
        r = subprocess.run([*as_member, INBOX, "delete", self.box, self.names[0]], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(len(self.listing(user=as_member)), 2)
        # Not a member: nothing.
        stranger = ["setpriv", "--reuid=%d" % member, "--regid=%d" % member, "--clear-groups"]
        r = subprocess.run([*stranger, INBOX, "list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("CALLER", r.stdout)


class PageTest(Inbox):
    """A message looks the same on the served page as on answerd's own
    (messages/index.html): the same words, the same files, the same marks,
    whatever bytes its name and its caller hold; and the served page shows
    the blocked calls as answerd's does, their traces served."""

    EVIL = "evil\x1b[2J" + os.fsdecode(b"\xff")          # a control sequence and a byte that is no UTF-8
    CALLER = "555\x1b]0;owned\x07 \x9bNAME"               # an escape sequence; C1 CSI, in a log no UTF-8

    def setUp(self):
        super().setUp()
        self.messages = os.path.join(self.box, "messages")
        put_message(self.messages, self.EVIL, caller=self.CALLER)   # no sound file; listed by its time
        self.put(self.names[0][:-4] + ".played", b"", self.messages)
        self.put("2026-01-01T10-00-00.log", b"Blocked: 5551234 JOHN DOE (5551234)\n", self.messages)
        self.put("2026-01-02T10-00-00.log", b"Blocked: private (private)\n", self.messages)
        self.put("2026-01-02T11-00-00.log", b"No key within 5 s of the challenge: hanging up\n", self.messages)
        self.put("elsewhere.log", b"not a blocked call's\n", self.messages)
        self.put("calls.log", ("2026-01-01 10:00:00\tblocked\t5551234 JOHN DOE\t2026-01-01T10-00-00.log\n"
                               "2026-01-02 10:00:00\tblocked\tpriv\x1bate\t2026-01-02T10-00-00.log\n"
                               "2026-01-02 11:00:00\tscreened\t5550000\t2026-01-02T11-00-00.log\n"
                               "2026-01-03 10:00:00\tblocked\thalf written").encode(), self.messages)
        # answerd writes its page again at a delete.
        victim = put_message(self.messages, "victim")
        r = subprocess.run([ANSWERD, "--delete", self.box, victim], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            self.static = f.read()

    @staticmethod
    def seen(page):
        """Each entry of a page as the owner sees it: its class, its words,
        the files it plays and links to (by name)."""
        def name(ref):
            return os.fsdecode(urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(ref).path.rsplit("/", 1)[-1]))
        return [(e["class"], " ".join(e["text"].split()), [name(r) for r in e["audio"] + e["links"]])
                for e in parse_inbox(page).entries]

    def test_a_message_is_shown_alike_on_both_pages(self):
        self.serve()
        cookie, token = self.login()
        served = self.page(cookie)
        self.assertEqual(self.seen(served), self.seen(self.static))
        seen = self.seen(served)
        self.assertEqual([entry[0] for entry in seen], ["message unplayed"] * 3 + ["message"] + ["blocked-call"] * 2
                         + ["screened-call"])
        evil, newest, _, played = seen[:4]
        shown = "evil\\x1b[2J\ufffd.msg"
        self.assertRegex(evil[1], r"^(Today|Yesterday) \d\d:\d\d ")
        self.assertEqual(evil[1], "%s new 555\\x1b]0;owned\\x07 \ufffdNAME 1.0 s rockwell silence No sound file for "
                                  "this message. details %s trace" % (evil[1].split(" new ")[0], shown))
        self.assertEqual(evil[2], [self.EVIL + ".msg", self.EVIL + ".log"])
        # its player, the number to call back (tel:5550002), its files
        self.assertEqual(newest[2], [self.names[2][:-4] + ".wav", "5550002", self.names[2],
                                     self.names[2][:-4] + ".log"])
        self.assertIn(" 0.1 s ", newest[1])
        self.assertNotIn("new", played[1])
        for page in (served, self.static):
            self.assertFalse([c for c in page if ord(c) < 0x20 and c != "\n" or 0x7f <= ord(c) <= 0x9f])
        # The name goes to the server byte for byte.
        name = re.search(r'data-line="0" data-name="(evil[^"]*)"', served).group(1)
        status, _, _ = self.ask("POST", "/played", body={"token": token, "line": "0", "name": name}, password=None,
                                cookie=cookie)
        self.assertEqual(status, 204)
        self.assertTrue(os.path.isfile(os.path.join(self.messages, self.EVIL + ".played")))

        # The blocked calls, newest first, apart from the messages; a line
        # without its end is no call yet.
        for page in (served, self.static):
            section = page[page.index('<section class="blocked">'):]
            self.assertIn("<h2>Blocked calls</h2>", section)
            self.assertIn("2 calls blocked, the last:", section)
        self.assertEqual(seen[4:], [
            ("blocked-call", "2026-01-02 10:00:00 priv\\x1bate trace", ["2026-01-02T10-00-00.log"]),
            ("blocked-call", "2026-01-01 10:00:00 5551234 JOHN DOE trace", ["2026-01-01T10-00-00.log"]),
            ("screened-call", "2026-01-02 11:00:00 5550000 trace", ["2026-01-02T11-00-00.log"])])
        for page in (served, self.static):
            self.assertIn("1 call screened (no key after the challenge):", page)
        for path, status, body in (("/m/0/2026-01-01T10-00-00.log", 200, b"Blocked: 5551234 JOHN DOE (5551234)\n"),
                                   ("/m/0/2026-01-02T11-00-00.log", 200,
                                    b"No key within 5 s of the challenge: hanging up\n"),
                                   ("/m/0/elsewhere.log", 404, None), ("/m/0/calls.log", 404, None)):
            got, headers, data = self.ask("GET", path, password=None, cookie=cookie)
            self.assertEqual(got, status, path)
            if body:
                self.assertEqual((data, headers["content-type"]), (body, "text/plain; charset=utf-8"))
        # Not in a search: they are no messages of a caller.
        self.assertNotIn("Blocked calls", self.page(cookie, "?q=CALLER"))


class BlockTest(Inbox):
    """A message's caller put on its line's block list (DIR/blocked, as
    answer reads it): only the number the index has, only with the token,
    once, the owner's lines and the list's mode kept; and answer blocks
    that caller."""

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def setUp(self):
        super().setUp()
        self.list = os.path.join(self.box, "blocked")

    def block(self, cookie, token, name, line="0"):
        """(status, the note the page is sent back with, or the body)."""
        status, headers, body = self.ask("POST", "/block", body={"token": token, "line": line, "name": name},
                                         password=None, cookie=cookie)
        if status != 303:
            return status, body.decode()
        return status, urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)["note"][0]

    def listed(self):
        with open(self.list, "rb") as f:
            return f.read()

    def test_a_callers_number_goes_on_the_list_once(self):
        owners = b"# the owner's own\n0900*\n555 0001  # the same as 5550001"   # no newline at its end
        self.put(self.list, owners)
        os.chmod(self.list, 0o640)
        self.serve()
        cookie, token = self.login()
        # 5550001 is on the list already (as "555 0001"): "Blocked", not a button.
        page = self.page(cookie)
        self.assertEqual(re.findall(r'<form class="block".*?<button type="submit">([^<]*)</button>', page),
                         ["Block 5550002", "Block 5550000"])
        self.assertEqual(page.count('<span class="blocked-mark">Blocked</span>'), 1)
        _, other_token = self.login()
        for bad in ("", other_token, token[:-1]):
            self.assertEqual(self.block(cookie, bad, self.names[2])[0], 403, bad)
        self.assertEqual(self.listed(), owners)
        self.assertEqual(self.block(cookie, token, self.names[1]), (303, "5550001 was on the block list already."))
        self.assertEqual(self.listed(), owners)
        for _ in range(2):   # a second click adds nothing
            status, note = self.block(cookie, token, self.names[2])
            self.assertEqual(status, 303)
        self.assertEqual(note, "5550002 was on the block list already.")
        self.assertEqual(self.listed(), owners + b"\n5550002\n")
        self.assertEqual(stat_mode(self.list), 0o640)
        for line, name in (("0", "none.msg"), ("1", self.names[0]), ("0", "../" + self.names[0])):
            self.assertEqual(self.block(cookie, token, name, line)[0], 404, (line, name))
        # No list yet: one is made.
        os.unlink(self.list)
        self.assertEqual(self.block(cookie, token, self.names[0]), (303, "Blocked 5550000 from the next call on."))
        self.assertEqual(self.listed(), b"5550000\n")

    def test_only_a_number_answer_can_block_goes_in(self):
        messages = os.path.join(self.box, "messages")
        odd = {"withheld": "private", "prefix": "0900*", "command": "5551234;reboot", "letters": "555CALLME",
               "plus": "555+1234", "long": "5" * 41, "not ascii": "555\xb2"}
        for stem, number in odd.items():
            put_message(messages, stem.replace(" ", "-"), caller=number)
        put_message(messages, "spaced", caller="+1 (555) 123-4567 SPACED", number="+1 (555) 123-4567")
        self.serve()
        cookie, token = self.login()
        buttons = re.findall(r'<button type="submit">(Block [^<]*)</button>', self.page(cookie))
        self.assertEqual(sorted(buttons), ["Block +1 (555) 123-4567", "Block 5550000", "Block 5550001",
                                           "Block 5550002"])
        # What the index says is checked too: a row changed behind the
        # inbox's back cannot put a newline or a wildcard in the list.
        db = sqlite3.connect(os.path.join(messages, ".index.sqlite"))
        with db:
            db.execute("UPDATE message SET caller_number = ? WHERE name = ?", ("5550000\n*", b"spaced.msg"))
        db.close()
        for stem in [k.replace(" ", "-") for k in odd] + ["spaced"]:
            status, body = self.block(cookie, token, stem + ".msg")
            self.assertEqual(status, 400, (stem, body))
            self.assertIn("no number that can be blocked", body)
        self.assertFalse(os.path.lexists(self.list))
        # A link at the list's name is left alone, and so is what it points to.
        target = self.put("elsewhere", b"kept\n", self.tmp)
        os.symlink(target, self.list)
        self.assertEqual(self.block(cookie, token, self.names[0]),
                         (303, "Not blocked: the block list is a symbolic link; it is left alone."))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"kept\n")

    def test_answer_screens_the_callers_the_inbox_blocked(self):
        """The lines the inbox writes are lines answer reads: the real
        answer, called by the simulator with each number as a line may send
        it, hangs up on the caller, naming the inbox's line."""
        messages = os.path.join(self.box, "messages")
        put_message(messages, "spaced", caller="+1 (555) 123-4567 SPACED", number="+1 (555) 123-4567")
        # A line answer cannot read (too long for one entry) blocks nobody,
        # so the inbox adds the number it seems to hold; and the owner's
        # last line has no newline.
        owners = b"5550001" + b" " * 200 + b"# a long line\n0900*"
        self.put(self.list, owners)
        self.serve()
        cookie, token = self.login()
        for name in (self.names[1], "spaced.msg"):
            self.assertEqual(self.block(cookie, token, name)[0], 303, name)
        self.assertEqual(self.listed(), owners + b"\n5550001\n+1 (555) 123-4567\n")
        calls = []
        for i, (cid, caller, entry) in enumerate((("555-0001,CALLER 1", "555-0001 CALLER 1", "5550001"),
                                                  ("+15551234567,SPACED", "+15551234567 SPACED",
                                                   "+1 (555) 123-4567"))):
            d = os.path.join(self.tmp, "call-%d" % i)
            os.mkdir(d)
            self.put("greet1.msg", message(700, 1), where=d)
            self.put("greet2.msg", message(300, 2), where=d)
            sim = Sim(self, "--speed", 10, "--ring-after", 5, "--cid", cid,
                      "--caller", self.put("caller.msg", message(3600, 3), where=d), where=d,
                      link=os.path.join(d, "modem"), timeout=150)
            calls.append((Answer(self, d, sim.link, args=["--caller-id", "--block", self.list]), sim, caller, entry))
        for answer, sim, caller, entry in calls:
            with self.subTest(caller):
                self.assertEqual(answer.wait(120), 7, "\n".join(answer.lines()))
                sim.finish(20)
                self.assertIn("Blocked: %s (%s)" % (caller, entry), answer.lines())
                self.assertEqual(sim.playbacks(), [], "a blocked caller heard a greeting")

    def test_a_write_that_fails_leaves_the_list_as_it_was(self):
        owners = b"5550009\n"
        self.put(self.list, owners)
        # The file may grow by 3 bytes: the line for a 7-digit number needs 8.
        limit = len(owners) + 3
        code = ("import sys; from answer_inbox import block_list\n"
                "try:\n    block_list.add(sys.argv[1], '5550001')\n"
                "except OSError as e:\n    print(e.strerror); sys.exit(1)\n")
        r = subprocess.run([sys.executable, "-c", code, self.box], cwd=HERE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=30, env=dict(os.environ, PYTHONPATH=HERE),
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(self.listed(), owners)


class BrowserTest(Inbox):
    """The page in headless Chromium, served, as the owner uses it."""

    LABELS = ("user", "optional-tools")

    def setUp(self):
        super().setUp()
        if not browser.binary():
            self.skipTest(browser.MISSING)

    def open(self, phone=False):
        tab = browser.Browser(self, self.tmp)
        tab.headers(Authorization=basic(PASSWORD))
        if phone:
            tab.phone()
        tab.load("http://%s/" % self.address)
        return tab

    def test_play_mark_delete_and_a_new_message_without_a_reload(self):
        fill(os.path.join(self.box, "messages"), 60, start=time.time() - 7200, sound=True)
        self.put("calls.log", b"2026-01-01 10:00:00\tblocked\t0123456789012345678901234567890123456789 A LONG NAME"
                              b"\t2026-01-01T10-00-00.log\n", os.path.join(self.box, "messages"))
        self.serve("--refresh", "1")
        tab = self.open(phone=True)
        self.assertEqual(tab.evaluate("document.querySelectorAll('li.message').length"), 50)
        self.assertEqual(tab.evaluate("document.querySelectorAll('li.blocked-call').length"), 1)
        self.assertEqual(tab.evaluate("document.getElementById('new').textContent"), "63")
        # It reads on a phone: nothing wider than the screen.
        self.assertLessEqual(tab.evaluate("document.documentElement.scrollWidth"), 375)
        self.assertGreaterEqual(tab.evaluate("document.querySelector('audio').getBoundingClientRect().width"), 300)
        # Played here is played everywhere.
        newest = tab.evaluate("document.querySelector('li.message').getAttribute('data-name')")
        tab.evaluate("document.querySelector('audio').play().catch(function () {}), 1")
        tab.wait_for("!document.querySelector('li.message').classList.contains('unplayed')")
        tab.wait_for("document.getElementById('new').textContent === '62'")
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.box, "messages", newest[:-4] + ".played")):
            self.assertLess(time.monotonic(), deadline, "the play was not marked on the server")
            time.sleep(0.1)
        self.assertEqual(self.listing()[0].split()[-1], newest)
        # The next page, and a search.
        tab.evaluate("document.querySelector('nav.pages a[rel=next]').click(), 1")
        tab.wait_loaded("document.querySelectorAll('li.message').length === 13")
        self.assertIn("Page 2 of 2", tab.evaluate("document.querySelector('nav.pages').textContent"))
        tab.load("http://%s/" % self.address)
        tab.evaluate("document.querySelector('input[name=q]').value = 'CALLER 59'; "
                     "document.querySelector('form.search').submit(), 1")
        tab.wait_for("document.querySelectorAll('li.message').length === 1 && location.search.indexOf('q=') > 0")
        # Delete, as the button does once the owner confirms.
        tab.load("http://%s/" % self.address)
        victim = tab.evaluate("document.querySelectorAll('li.message')[1].getAttribute('data-name')")
        tab.evaluate("window.confirm = function () { return true; }; "
                     "document.querySelectorAll('form.delete')[1].querySelector('button').click(), 1")
        # The new address comes before its page is read: the note is waited for too.
        tab.wait_for("location.search.indexOf('note=Deleted.') > 0 && document.querySelector('.note') !== null "
                     "&& document.querySelector('.note').textContent === 'Deleted.'")
        self.assertFalse(os.path.exists(os.path.join(self.box, "messages", victim)))
        # A new message shows without a hand on the page.
        tab.evaluate("window.marker = 1")
        new = put_message(os.path.join(self.box, "messages"), stem_of(time.time()), caller="5550101 JUST NOW")
        tab.wait_for("!window.marker && document.querySelector('li.message').getAttribute('data-name') === %s"
                     % json.dumps(new), timeout=30)
        self.assertIn("JUST NOW", tab.evaluate("document.querySelector('li.message .caller').textContent"))

    def test_a_caller_is_blocked_in_one_click(self):
        self.serve()
        tab = self.open()
        button = "document.querySelector('li.message form.block button')"
        self.assertEqual(tab.evaluate(button + ".textContent"), "Block 5550002")
        tab.evaluate(button + ".click(), 1")
        tab.wait_loaded("location.search.indexOf('note=Blocked') > 0")
        self.assertEqual(tab.evaluate("document.querySelector('.note').textContent"),
                         "Blocked 5550002 from the next call on.")
        with open(os.path.join(self.box, "blocked"), "rb") as f:
            self.assertEqual(f.read(), b"5550002\n")
        # Once on the list, the number's messages say so and offer no Block; the others still do.
        first = "document.querySelector('li.message')"
        self.assertEqual(tab.evaluate(first + ".querySelector('.blocked-mark').textContent"), "Blocked")
        self.assertIsNone(tab.evaluate(first + ".querySelector('form.block')"))
        self.assertEqual(tab.evaluate(button + ".textContent"), "Block 5550001")


if __name__ == "__main__":
    unittest.main()
