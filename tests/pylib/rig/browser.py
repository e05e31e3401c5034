"""Headless Chromium for the pages the project writes (the inbox) and
serves (answer-inbox): a file's DOM once loaded, or a tab driven over the
DevTools protocol.

Chromium is found on PATH (Debian's package chromium); tests skip, naming it,
when it is missing. It runs with a fresh profile, with everything that would
reach the network off (the machine may have none, and each refused connection
costs time), and with --no-sandbox only when running as root, where Chromium
refuses to start with its sandbox.
"""
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

MISSING = "chromium not on PATH (Debian package chromium)"


def binary():
    """The Chromium program on PATH, or None."""
    return shutil.which("chromium") or shutil.which("chromium-browser")


def file_url(path):
    return urllib.parse.urljoin("file:", urllib.request.pathname2url(path))


def dump_dom(path, scratch, *flags, timeout=90):
    """Loads the local file at path and returns the DOM Chromium ends with,
    as text. scratch is a directory for the profile. Raises AssertionError when
    Chromium fails or does not finish within timeout seconds; its helper
    processes are killed in every case."""
    browser = binary()
    if not browser:
        raise AssertionError(MISSING)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=scratch)
    cmd = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, *flags]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    proc = subprocess.Popen(cmd + ["--dump-dom", file_url(path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError("chromium --dump-dom did not finish within %g s" % timeout)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # its helpers, if any linger
        except ProcessLookupError:
            pass
    if proc.returncode != 0:
        raise AssertionError("chromium exited with %d: %s" % (proc.returncode, err[-2000:].decode(errors="replace")))
    return out.decode("utf-8")


def element_text(dom, element_id):
    """The text of the <pre> with this id in a dumped DOM, or None."""
    m = re.search(r'<pre id="%s">(.*?)</pre>' % re.escape(element_id), dom, re.S)
    return m.group(1) if m else None


class Browser:
    """Headless Chromium driven over the DevTools protocol on a pipe (its
    fds 3 and 4, one JSON message per NUL): one tab, pages loaded as a user
    would load them, script run in them. The Authorization header given is
    sent with every request, as a browser does once the user has typed the
    password. Raises AssertionError when Chromium is missing, fails, or does
    not answer within timeout seconds; stop() (or the scope's cleanup) kills
    it and its helpers."""

    def __init__(self, scope, scratch, *flags, timeout=60):
        browser = binary()
        if not browser:
            raise AssertionError(MISSING)
        self.timeout = timeout
        profile = tempfile.mkdtemp(prefix="chromium-", dir=scratch)
        cmd = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
               "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile, *flags]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def fds():
            # Out of the way first: either pipe may be fd 3 or 4 already.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_r, from_browser_w)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.proc = subprocess.Popen(cmd + ["about:blank"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=fds,
                                     pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        scope.addCleanup(self.stop)
        self._buffer = b""
        self._next = 0
        self.events = []
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.call(domain + ".enable", session=True)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._to_browser = self._from_browser = -1

    def call(self, method, session=False, **params):
        """The result of one DevTools command (in the tab with session)."""
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + self.timeout
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise AssertionError("chromium: %s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
                self.events.append(reply)
            left = end - time.monotonic()
            if left <= 0 or not select.select([self._from_browser], [], [], left)[0]:
                raise AssertionError("chromium did not answer %s within %g s" % (method, self.timeout))
            piece = os.read(self._from_browser, 1 << 16)
            if not piece:
                raise AssertionError("chromium exited (%s) during %s" % (self.proc.poll(), method))
            self._buffer += piece

    def headers(self, **headers):
        self.call("Network.setExtraHTTPHeaders", session=True, headers=headers)

    def phone(self, width=375, height=740):
        """The tab as a phone's screen: narrow, touch, scaled."""
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=width, height=height,
                  deviceScaleFactor=2, mobile=True)

    def evaluate(self, expression):
        """The value of a script expression in the page (a promise is
        awaited)."""
        result = self.call("Runtime.evaluate", session=True, expression=expression, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def load(self, url):
        """Loads url and waits until the page and its scripts are done."""
        self.call("Page.navigate", session=True, url=url)
        self.wait_loaded("location.href === %s" % _js(url))

    def wait_loaded(self, expression, timeout=None):
        """Waits until a page is loaded whole, its scripts run, and the
        expression is true in it; its value. After a click that loads a
        page: the top of the new one (a note, say) shows while the rest
        of it is still coming."""
        return self.wait_for("document.readyState === 'complete' && (%s)" % expression, timeout)

    def wait_for(self, expression, timeout=None):
        """Waits until the expression is true in the page; its value."""
        end = time.monotonic() + (timeout or self.timeout)
        while True:
            try:
                value = self.evaluate(expression)
            except AssertionError:
                value = None   # the page is between documents
            if value:
                return value
            if time.monotonic() > end:
                raise AssertionError("%s not true within %g s" % (expression, timeout or self.timeout))
            time.sleep(0.05)


def _js(text):
    return json.dumps(text)
