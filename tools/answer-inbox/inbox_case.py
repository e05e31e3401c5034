"""The fixture of answer-inbox's tests: a spool of messages, its password
made as the owner's guide says, answer-inbox serving it as a process on
loopback, and plain HTTP clients that ask it as another machine would."""

import http.client
import os
import re
import shutil
import ssl
import subprocess
import urllib.parse

from rig import browser
from rig.case import Case
from rig.inbox import INBOX, PASSWORD, SERVING, basic
from rig.process import Lines, Proc
from rig.spool import fill

HERE = os.path.dirname(os.path.abspath(__file__))
# The screens the page is tried on: (width, height, a phone's).
SIZES = {"phone": (390, 844, True), "desktop": (1280, 800, False)}


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


class Inbox(Case):
    """A spool (self.box) of messages and answer-inbox serving it."""

    TIME_BOUND = 240
    TMP_PREFIX = "inbox-"

    def setUp(self):
        super().setUp()
        self.box = os.path.join(self.work, "ttyS0")
        self.names = fill(os.path.join(self.box, "messages"), 3, sound=True)
        self.password_file = os.path.join(self.tmp, "password")
        self.hash_into(self.password_file, PASSWORD)
        self.context = None

    def hash_into(self, path, password):
        """The password's line, made as the owner's guide says: into the
        file, which --hash-password makes 0640."""
        with open(path, "w") as out:
            r = subprocess.run([INBOX, "--hash-password"], input=password + "\n", stdout=out,
                               stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path) as f:
            self.assertNotIn(password, f.read())
        self.assertEqual(stat_mode(path), 0o640)

    def serve(self, *args, dirs=None, preexec=None):
        self.proc = Proc(self, [INBOX, "--listen", "127.0.0.1:0", "--password-file", self.password_file,
                                *args, *(dirs or [self.box])], preexec=preexec,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.popen.stdout.fileno())
        self.err = Lines(self.proc.popen.stderr.fileno())
        self.proc.readers += [self.out, self.err]
        _, _, line = self.out.wait_for(SERVING, 30)
        self.scheme, self.address = SERVING.match(line).groups()
        host, port = self.address.rsplit(":", 1)
        self.host, self.port = host, int(port)
        return self.proc

    def ask(self, method, path, headers=None, body=None, password=PASSWORD, cookie=None, source=None, timeout=30):
        """(status, headers as a dict, body) of one request, the path sent
        as it is; the password by HTTP Basic unless None; from the loopback
        address source (127.0.0.1 unless given)."""
        where = (source, 0) if source else None
        if self.scheme == "https":
            conn = http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=self.context,
                                               source_address=where)
        else:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout, source_address=where)
        try:
            sent = dict(headers or {})
            if password is not None:
                sent["Authorization"] = basic(password)
            if cookie:
                sent["Cookie"] = cookie
            if isinstance(body, dict):
                body = urllib.parse.urlencode(body)
                sent["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, path, body=body, headers=sent)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def certificate(self):
        """The options that serve HTTPS with a new self-signed certificate
        for 127.0.0.1, which the test's requests then trust."""
        if not shutil.which("openssl"):
            self.skipTest("openssl not on PATH (Debian package openssl), to make a certificate")
        cert, key = os.path.join(self.tmp, "cert.pem"), os.path.join(self.tmp, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if r.returncode != 0:
            self.skipTest("openssl cannot make a certificate here: %s" % r.stdout.decode(errors="replace")[-300:])
        self.context = ssl.create_default_context(cafile=cert)
        return ["--tls-cert", cert, "--tls-key", key]

    def tab_at(self, size, path="/"):
        """Headless Chromium with the owner's password, at a screen of
        SIZES, the page at path loaded."""
        width, height, mobile = SIZES[size]
        tab = browser.Browser(self, self.tmp)
        tab.headers(Authorization=basic(PASSWORD))
        tab.call("Emulation.setDeviceMetricsOverride", session=True, width=width, height=height,
                 deviceScaleFactor=2 if mobile else 1, mobile=mobile)
        tab.load("http://%s%s" % (self.address, path))
        return tab

    def login(self):
        """(the session cookie, the page's token) after one good password."""
        status, headers, body = self.ask("GET", "/")
        self.assertEqual(status, 200, body)
        cookie = headers["set-cookie"].split(";")[0]
        token = re.search(r'data-token="([0-9a-f]+)"', body.decode()).group(1)
        return cookie, token

    def page(self, cookie, query=""):
        status, _, body = self.ask("GET", "/" + query, password=None, cookie=cookie)
        self.assertEqual(status, 200, body)
        return body.decode()

    def listing(self, box=None, user=()):
        r = subprocess.run([*user, INBOX, "list", box or self.box], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()
