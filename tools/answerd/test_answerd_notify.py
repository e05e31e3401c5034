"""answerd-notify, the push notice of a new message, against a real HTTP
server on 127.0.0.1 (http.server, in the test): what it sends in each form,
with and without the sound file; a server that fails, one that never
answers and one that is not there, each one line and a bounded wait; the
settings file refused when others may read it; and a whole call through
answerd, whose --on-message command it is."""

import base64
import email.header
import email.parser
import email.policy
import http.server
import json
import os
import shlex
import subprocess
import threading
import time
import unittest

from rig import programs
from rig.answerd import Rig, pvftools_missing
from rig.case import Case

NOTIFY = os.path.join(programs.REPO, "contrib", "answerd-notify")
TOKEN = "tk_s3cr3tt0k3n"
NAME = "JOSÉ Müller"   # a listing name outside ASCII


class Server:
    """A local HTTP server that keeps every request it is sent. By path:
    /fail answers 500, /hang never answers (until the test ends), /moved
    redirects; anything else is 200."""

    def __init__(self, case):
        self.requests = []
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.requests.append((self.command, self.path, self.headers, body))
                if self.path.startswith("/hang"):
                    outer.release.wait(60)
                    return
                status = {"/fail": 500, "/moved": 302}.get(self.path.split("?")[0], 200)
                self.send_response(status)
                if status == 302:
                    self.send_header("Location", "http://127.0.0.1:1/elsewhere")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            do_PUT = do_POST

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        thread.start()
        case.addCleanup(thread.join, 10)
        case.addCleanup(self.httpd.server_close)
        case.addCleanup(self.httpd.shutdown)
        case.addCleanup(self.release.set)


def settings_file(where, text, mode=0o600):
    path = os.path.join(where, "notify")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def multipart(headers, body):
    """The parts of a multipart/form-data body, by their names."""
    raw = b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
    return {part.get_param("name", header="content-disposition"): part for part in msg.iter_parts()}


class NotifyTest(Case):
    """answerd-notify run as answerd runs it: the facts in the environment."""

    LABELS = ("user",)

    def setUp(self):
        super().setUp()
        self.server = Server(self)
        self.messages = os.path.join(self.tmp, "ttyACM0", "messages")
        os.makedirs(self.messages)
        self.stem = "2026-12-25T08-04-48"
        self.wav = os.path.join(self.messages, self.stem + ".wav")
        self.sound = b"RIFF" + bytes(range(256)) * 300   # bigger than one piece of the upload
        with open(self.wav, "wb") as f:
            f.write(self.sound)
        self.put(self.stem + ".msg", b"\r\nvoice", where=self.messages)

    def env(self, **changes):
        env = {k: v for k, v in os.environ.items()
               if k not in ("MESSAGE", "MESSAGE_WAV", "CALLER_NUMBER", "CALLER_NAME", "REASON", "MESSAGE_SECONDS")}
        env.update(MESSAGE=os.path.join(self.messages, self.stem + ".msg"), MESSAGE_WAV=self.wav,
                   MESSAGE_LOG=os.path.join(self.messages, self.stem + ".log"), CALLER_NUMBER="555 1234",
                   CALLER_NAME=NAME, KEY="7", REASON="caller's key 7", SECONDS="12.5", MESSAGE_SECONDS="12.5",
                   MESSAGE_FORMAT="ulaw")
        env.update(changes)
        return {k: v for k, v in env.items() if v is not None}

    def notify(self, settings, *args, env=None, mode=0o600, timeout=30):
        path = settings if os.path.isabs(settings) else settings_file(self.tmp, settings, mode)
        started = time.monotonic()
        done = subprocess.run([NOTIFY, *args, path], env=env or self.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)
        return done, time.monotonic() - started

    def facts(self):
        return {"line": "ttyACM0", "message": self.stem, "caller_number": "555 1234", "caller_name": NAME,
                "key": "7", "reason": "caller's key 7", "seconds": 12.5, "format": "ulaw",
                "title": "Message from 555 1234 " + NAME, "text": "12.5 s; the recording ended: caller's key 7"}

    def test_each_form_with_and_without_the_sound_file(self):
        auth = "header = Authorization: Bearer %s\n" % TOKEN
        for form, attach in (("json", "no"), ("json", "yes"), ("ntfy", "no"), ("ntfy", "yes")):
            with self.subTest(form=form, attach=attach):
                self.server.requests.clear()
                done, _ = self.notify("# the owner's\nurl = %s/hook/%s?x=1\nform = %s\nattach = %s\n%s"
                                      % (self.server.url, TOKEN, form, attach, auth))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                [(method, path, headers, body)] = self.server.requests
                self.assertEqual(path, "/hook/%s?x=1" % TOKEN)
                self.assertEqual(headers["Authorization"], "Bearer " + TOKEN)
                if form == "json":
                    self.assertEqual(method, "POST")
                    if attach == "yes":
                        parts = multipart(headers, body)
                        self.assertEqual(sorted(parts), ["facts", "wav"])
                        self.assertEqual(parts["wav"].get_content_type(), "audio/wav")
                        self.assertEqual(parts["wav"].get_filename(), self.stem + ".wav")
                        self.assertEqual(parts["wav"].get_payload(decode=True), self.sound)
                        body = parts["facts"].get_payload(decode=True)
                    else:
                        self.assertEqual(headers["Content-Type"], "application/json")
                    facts = json.loads(body.decode("utf-8"))
                    self.assertRegex(facts.pop("filed"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
                    self.assertEqual(facts, dict(self.facts(), wav=attach == "yes"))
                    continue
                title = str(email.header.make_header(email.header.decode_header(headers["Title"])))
                self.assertEqual(title, "Message from 555 1234 " + NAME)
                if attach == "yes":
                    self.assertEqual((method, headers["Filename"]), ("PUT", self.stem + ".wav"))
                    self.assertEqual(headers["Message"], self.facts()["text"])
                    self.assertEqual(body, self.sound)
                else:
                    self.assertEqual((method, body.decode("utf-8")), ("POST", self.facts()["text"]))

    def test_no_sound_file_and_a_password_in_the_url(self):
        # No WAV (the converter's tools are missing): the notice goes without it.
        done, _ = self.notify("url = %s/\nattach = yes\n" % self.server.url.replace("//", "//owner:p%40ss@"),
                              env=self.env(MESSAGE_WAV=""))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        [(_, _, headers, body)] = self.server.requests
        self.assertEqual(headers["Authorization"], "Basic " + base64.b64encode(b"owner:p@ss").decode())
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertFalse(json.loads(body)["wav"])

    def test_a_server_that_fails_is_one_line_and_status_1(self):
        closed = Server(self)
        closed.httpd.server_close()   # nothing listens at its port any more
        for path, url, words, bound in (
                ("fail", self.server.url, "it answered 500 Internal Server Error", 30),
                ("moved", self.server.url, "it answered 302 Found (a redirect, not followed)", 30),
                ("hang", self.server.url, "no answer within 10 s", 16),
                ("nobody-there", closed.url, "Connection refused", 30)):
            with self.subTest(path):
                done, took = self.notify("url = %s/%s?token=%s\nform = json\nattach = yes\n" % (url, path, TOKEN))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, "answerd-notify: no notice: %s: %s\n" % (url, words))
                self.assertLess(took, bound)
                if path == "hang":
                    self.assertGreater(took, 9)
        # The redirect was not followed: one request each to the server.
        self.assertEqual([p.split("?")[0] for _, p, _, _ in self.server.requests], ["/fail", "/moved", "/hang"])

    def test_settings_that_are_refused_send_nothing(self):
        url = "url = %s/\n" % self.server.url
        link = os.path.join(self.tmp, "link")
        os.symlink(settings_file(self.tmp, url), link)
        for what, settings, mode, words in (
                ("others may read it", url, 0o640, "is refused (mode 0640: others may read it; chmod 600 it)"),
                ("a link", link, None, "is refused (it is a link)"),
                ("no url", "form = ntfy\n", 0o600, "holds no url"),
                ("not http", "url = ftp://127.0.0.1/\n", 0o600, "line 1: the url must be http:// or https://"),
                ("unknown", url + "colour = red\n", 0o600, "line 2: no setting 'colour'"),
                ("bad form", url + "form = xml\n", 0o600, "line 2: form takes json or ntfy"),
                ("header", url + "header = X-Token %s\n" % TOKEN, 0o600, "line 2: a header is NAME: VALUE")):
            with self.subTest(what):
                done, _ = self.notify(settings, mode=mode)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertNotIn(TOKEN, done.stderr)
        if os.geteuid() == 0:   # a file of another user's: only root can make one
            path = settings_file(self.tmp, url)
            os.chown(path, 65534, 65534)
            done, _ = self.notify(path)
            self.assertEqual(done.returncode, 2)
            self.assertIn("is refused (owned by another user)", done.stderr)
        self.assertEqual(self.server.requests, [])

    def test_the_command_line(self):
        done = subprocess.run([NOTIFY, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: answerd-notify FILE\n"), done.stdout)
        for args in ((), ("-x",), ("a", "b")):
            with self.subTest(args=args):
                done = subprocess.run([NOTIFY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      timeout=30)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: answerd-notify FILE\n"))
        # Not run by answerd: said so, nothing sent; --try sends a made-up message.
        done, _ = self.notify("url = %s/\n" % self.server.url, env=self.env(REASON=None))
        self.assertEqual((done.returncode, done.stderr), (2, "answerd-notify: REASON is not set: answerd-notify "
                                                               "is run by answerd --on-message (see answerd-notify --help)\n"))
        done, _ = self.notify("url = %s/\n" % self.server.url, "--try", env=self.env(REASON=None))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        [(_, _, _, body)] = self.server.requests
        self.assertEqual(json.loads(body)["caller_name"], "ANSWERD-NOTIFY TRY")


class NoticeOfACallTest(Rig):
    """A whole call: answerd files the message and its --on-message command,
    answerd-notify, tells the server; a server that fails is one line in the
    message's log, and the message is kept."""

    def test_the_server_is_told_of_each_call(self):
        server = Server(self)
        for n, (path, told) in enumerate((("/phone", True), ("/fail", False))):
            settings = settings_file(self.root, "url = %s%s\nattach = yes\n" % (server.url, path))
            d = self.answerd("--max-pause", "0.3", "--calls", "1", "--on-message",
                             shlex.quote(NOTIFY) + " " + shlex.quote(settings))
            caller, _ = self.caller("caller%d.msg" % n, 5400, 3 + n)
            self.sim("--caller", caller, "--key", "7", "--ring", "0", "--ring-after", "5",
                     "--cid", "5551234,JOHN DOE").finish(90)
            self.assertEqual(d.wait_exit(90), 0, d.text())
            name = self.messages_in_order()[n]
            log = self.log_of(name)
            method, got, headers, body = server.requests[n]
            self.assertEqual(got, path)
            if not told:
                self.assertIn("\nanswerd: --on-message command said: answerd-notify: no notice: %s: it answered "
                              "500 Internal Server Error\nanswerd: --on-message command exited with status 1; "
                              "the message is kept all the same\n" % server.url, log)
                continue
            self.assertIn("\nanswerd: --on-message command done\n", log)
            if pvftools_missing():
                facts = json.loads(body)
            else:
                parts = multipart(headers, body)
                self.assertEqual(parts["wav"].get_payload(decode=True), self.read(name[:-4] + ".wav"))
                facts = json.loads(parts["facts"].get_payload(decode=True))
            self.assertEqual((facts["message"], facts["caller_number"], facts["caller_name"], facts["key"],
                              facts["seconds"], facts["wav"]),
                             (name[:-4], "5551234", "JOHN DOE", "7", 1.5, not pvftools_missing()))


if __name__ == "__main__":
    unittest.main()
