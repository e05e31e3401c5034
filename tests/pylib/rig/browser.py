"""Headless Chromium for the pages the project writes (the inbox).

Chromium is found on PATH (Debian's package chromium); tests skip, naming it,
when it is missing. It runs with a fresh profile, with everything that would
reach the network off (the machine may have none, and each refused connection
costs time), and with --no-sandbox only when running as root, where Chromium
refuses to start with its sandbox.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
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
