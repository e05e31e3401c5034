"""The greetings changed from the served inbox: answer-inbox as a process on
a real spool, a sound file sent as the page sends it, sox reading it, the
greeting files as answerd finds them, and the next call on the simulated
modem, which plays the new greeting."""

import os
import re
import shutil
import subprocess
import unittest
import urllib.parse

from inbox_case import Inbox, stat_mode
from rig.answerd import Rig, pvftools_missing
from rig.framing import undoubled
from rig.inbox import session
from rig.voicedata import voice


def synth(path, seconds, tone=440):
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", path, "synth", str(seconds), "sine", str(tone)],
                   check=True, timeout=60)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class GreetingTest(Inbox):
    def setUp(self):
        super().setUp()
        if not shutil.which("sox") or not shutil.which("soxi"):
            self.skipTest("sox not on PATH (Debian package sox)")
        self.shipped = os.path.join(self.tmp, "share")
        os.mkdir(self.shipped)
        synth(os.path.join(self.shipped, "greet1.wav"), 1, 300)
        self.greeting = os.path.join(self.box, "greet1.wav")
        synth(self.greeting, 0.5, 500)
        self.serve("--shipped-greetings", self.shipped)
        self.cookie, self.token = self.login()

    def upload(self, body, greeting="greet1", token=None, cookie=None):
        query = urllib.parse.urlencode({"line": "0", "greeting": greeting})
        status, headers, answer = self.ask("POST", "/greetings/upload?" + query, body=body, password=None,
                                           cookie=cookie or self.cookie,
                                           headers={"X-Answer-Token": token or self.token})
        return status, urllib.parse.unquote_plus(headers.get("location", "")) + answer.decode()

    def restore(self, source):
        status, headers, _ = self.ask("POST", "/greetings/restore", password=None, cookie=self.cookie,
                                      body={"token": self.token, "line": "0", "greeting": "greet1", "from": source})
        self.assertEqual(status, 303)
        return urllib.parse.unquote_plus(headers["location"])

    def leftovers(self):
        return [n for n in os.listdir(self.box) if n.startswith(".")]

    def test_a_new_greeting_is_in_place_and_the_old_ones_come_back(self):
        old, shipped = read(self.greeting), read(os.path.join(self.shipped, "greet1.wav"))
        sent = os.path.join(self.tmp, "new.flac")
        synth(sent, 1.5, 700)
        status, note = self.upload(read(sent))
        self.assertEqual(status, 303, note)
        self.assertIn("The new greeting (1.5 s) is the first greeting", note)
        r = subprocess.run(["soxi", "-t", self.greeting], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), "wav")
        self.assertEqual(stat_mode(self.greeting), 0o660)
        self.assertEqual(read(os.path.join(self.box, "greet1.previous.wav")), old)
        new = read(self.greeting)
        status, _, served = self.ask("GET", "/g/0/greet1.wav", password=None, cookie=self.cookie)
        self.assertEqual((status, served), (200, new))
        page = self.ask("GET", "/greetings", password=None, cookie=self.cookie)[2].decode()
        self.assertIn('src="/g/0/greet1.previous.wav"', page)
        self.assertIn("Bring back the shipped one", page)
        self.assertIn("earlier greeting is back", self.restore("previous"))
        self.assertEqual(read(self.greeting), old)
        self.assertEqual(read(os.path.join(self.box, "greet1.previous.wav")), new)
        self.assertIn("shipped greeting is back", self.restore("shipped"))
        self.assertEqual(read(self.greeting), shipped)
        self.assertEqual(self.leftovers(), [])

    def test_what_is_no_fit_greeting_leaves_it_as_it_was(self):
        old = read(self.greeting)
        long = os.path.join(self.tmp, "long.wav")
        synth(long, 150)
        cases = [(b"RIFF not a sound at all" * 100, 303, "that is no sound file sox can read"),
                 (read(long), 303, "it lasts 150 s"),
                 (b"", 303, "no file was sent")]
        for body, status, words in cases:
            with self.subTest(words):
                got, note = self.upload(body)
                self.assertEqual(got, status, note)
                self.assertIn("left as it was: " + words, note)
        self.assertEqual(self.upload(old, token="0" * 32)[0], 403)
        self.assertEqual(self.upload(old, greeting="../messages/x")[1].count("there is no greeting"), 1)
        # Sent with the password alone, no session: its body is never kept.
        status, _, answer = self.ask("POST", "/greetings/upload?line=0&greeting=greet1", body=old,
                                     headers={"X-Answer-Token": self.token})
        self.assertIn(status, (303, 403), answer)
        self.assertEqual(read(self.greeting), old)
        self.assertFalse(os.path.exists(os.path.join(self.box, "greet1.previous.wav")))
        shipped = read(os.path.join(self.shipped, "greet1.wav"))
        self.assertIn("shipped greeting is back", self.restore("shipped"))
        os.unlink(os.path.join(self.shipped, "greet1.wav"))
        self.assertIn("no greeting was shipped", self.restore("shipped"))
        self.assertEqual(read(self.greeting), shipped)
        self.assertEqual(self.leftovers(), [])
        # Beyond the size bound the connection is cut before the body is all in.
        try:
            status = self.upload(b"\0" * (11 << 20))[0]
        except (ConnectionError, OSError):
            status = None
        self.assertIn(status, (None, 303, 400, 413))
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(read(os.path.join(self.box, "greet1.previous.wav")), old)


class GreetingCallTest(Rig):
    """A greeting sent from the inbox while answerd waits for its modem is
    the one the next caller hears, in the format the call chose."""

    def setUp(self):
        super().setUp()
        missing = pvftools_missing() or (None if shutil.which("sox") else "sox not on PATH (Debian package sox)")
        if missing:
            self.skipTest(missing)
        for name in ("greet1.msg", "greet2.msg"):
            os.unlink(os.path.join(self.box, name))
        synth(os.path.join(self.box, "greet1.wav"), 0.8, 440)
        synth(os.path.join(self.box, "greet2.wav"), 0.4, 660)

    def test_the_next_call_plays_the_greeting_sent(self):
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1")
        d.wait_line(r"^answerd: greetings made from greet1\.wav: ", 120)
        before = {n: read(os.path.join(self.box, n)) for n in os.listdir(self.box) if n.startswith("greet1.")}
        sent = os.path.join(self.root, "new.flac")
        synth(sent, 1.2, 880)
        inbox, conn, cookie, token = session(self, self.box, self.root)
        with open(sent, "rb") as f:
            conn.request("POST", "/greetings/upload?line=0&greeting=greet1", body=f.read(),
                         headers={"Cookie": cookie, "X-Answer-Token": token})
        r = conn.getresponse()
        self.assertIn("new greeting (1.2 s)", urllib.parse.unquote_plus(r.getheader("Location", "")), r.read())
        conn.close()
        inbox.kill()
        d.wait_line(r"^answerd: greetings made from greet1\.wav: ", 60, count=2)
        caller = os.path.join(self.root, "caller.msg")
        with open(caller, "wb") as f:
            f.write(voice(8000, 3, alphabet=[b for b in range(256) if b not in (0x1C, 0xC1)]))
        sim = self.sim("--modem", "v253", "--caller", caller, "--ring", "0", "--ring-after", "5")
        self.assertEqual(d.wait_exit(120), 0, d.text())
        sim.finish(60)
        log = self.log_of(self.messages_in_order()[0])
        format_name = re.search(r"\nanswerd: voice format: (\S+)\n", log).group(1)
        with open(os.path.join(self.box, "greet1.%s.msg" % format_name), "rb") as f:
            made = undoubled(f.read())
        played = sim.playbacks()
        self.assertEqual(played[0], made)
        self.assertNotEqual(played[0], undoubled(before["greet1.%s.msg" % format_name]), "the old greeting played")
        self.assertGreater(len(played[0]), len(undoubled(before["greet1.%s.msg" % format_name])) * 1.4)


if __name__ == "__main__":
    unittest.main()
