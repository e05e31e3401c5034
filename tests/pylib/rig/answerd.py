"""answerd as the tests run it: the daemon as a process (its output and error
lines stamped on arrival), a scratch directory with greetings and a COM3
link for the simulator, the inbox page parsed, and every process of a test
gone at its end. The tests are tools/answerd/test_answerd*.py."""

import grp
import html.parser
import os
import pwd
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest
import urllib.parse

from rig import programs
from rig.case import Checks, scratch_dir
from rig.process import Cleanups, spawn
from rig.sim import Sim
from rig.voicedata import message

ANSWERD = os.environ.get("ANSWERD") or os.path.join(programs.REPO, "tools", "answerd", "answerd")
ANSWER = programs.ANSWER
CONVERTER = programs.ANSWER_CONVERT
# The converter needs these for the .wav files; without them it fails, the
# messages are kept without sound, and the checks of the sound skip.
PVFTOOLS = ("rmdtopvf", "pvftolin")


def pvftools_missing():
    missing = [t for t in PVFTOOLS if not shutil.which(t)]
    return "%s not on PATH (Debian package mgetty-pvftools)" % ", ".join(missing) if missing else None

SPEED = 10
# What answer --modem auto (answerd's default) asks a Rockwell modem before
# its set-up: a new run of answer on the modem asks it again.
ROCKWELL_PROBE = ["AT", "ATV1", "AT+FCLASS=?", "AT#CLS=?"]


def _has_group(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


NOBODY_GROUP = "nogroup" if _has_group("nogroup") else "nobody"


def wait_for(what, predicate, timeout, interval=0.02):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(interval)


def processes_under(root):
    """Pids of processes whose working directory is under root."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd == root or cwd.startswith(root + "/"):
            found.append(int(pid))
    return found


class Answerd:
    """answerd as a process; its output and error lines collected with
    arrival times. `program` runs another copy of the script (an installed
    one); `user` runs it as that user."""

    def __init__(self, root, box, com3, args=(), env=None, program=ANSWERD, user=None, stdout=subprocess.PIPE):
        full_env = dict(os.environ)
        full_env.update({"COM3": com3, "ANSWER": ANSWER, "ANSWER_CONVERT": CONVERTER})
        full_env.update(env or {})
        for name in [k for k, v in full_env.items() if v is None]:
            del full_env[name]
        extra = {} if user is None else {"user": user, "group": NOBODY_GROUP, "extra_groups": []}
        self.proc = spawn([program] + list(args) + [box], cwd=root, env=full_env,
                          stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, **extra)
        self.lines = []  # (monotonic time, stream name, text)
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(f, name), daemon=True)
                        for f, name in ((self.proc.stdout, "out"), (self.proc.stderr, "err")) if f is not None]
        for r in self.readers:
            r.start()

    def _read(self, stream, name):
        for raw in stream:
            with self.cond:
                self.lines.append((time.monotonic(), name, raw.decode("latin-1").rstrip("\n")))
                self.cond.notify_all()

    def reading(self):
        return any(r.is_alive() for r in self.readers)

    def errors(self):
        """What answerd wrote to stderr."""
        with self.cond:
            return [line for _, stream, line in self.lines if stream == "err"]

    def text(self):
        with self.cond:
            return "\n".join(line for _, _, line in self.lines)

    def own(self):
        """answerd's own lines (without answer's trace, which -v adds)."""
        with self.cond:
            return [line for _, _, line in self.lines if line.startswith("answerd: ")]

    def wait_line(self, pattern, timeout=60, count=1):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [(t, line) for t, _, line in self.lines if rx.search(line)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reading()):
                    raise AssertionError("no line matching %r (x%d) within %g s; answerd said:\n%s"
                                         % (pattern, count, timeout, self.text()))
                self.cond.wait(min(left, 0.2))

    def wait_exit(self, timeout=60):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("answerd still running after %g s; it said:\n%s" % (timeout, self.text()))
        for r in self.readers:
            r.join(10)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for r in self.readers:
            r.join(10)
        for f in (self.proc.stdout, self.proc.stderr):
            if f is not None:
                f.close()


class Rig(Checks, unittest.TestCase):
    """A scratch directory with greetings, a COM3 symlink path and cleanup."""

    BOX_NAME = "box"

    @classmethod
    def make_rig(cls, holder):
        missing = programs.missing("ANSWER", "MODEMSIM", "ANSWER_CONVERT")
        if missing:
            raise unittest.SkipTest("set %s to the built programs (ctest does)" % ", ".join(missing))
        holder.root = scratch_dir("answerd-test-")
        holder.cleanups = Cleanups()
        holder.box = os.path.join(holder.root, cls.BOX_NAME)
        holder.messages = os.path.join(holder.box, "messages")
        holder.link = os.path.join(holder.root, "modem")
        os.mkdir(holder.box)
        for name, n, variant in (("greet1.msg", 3000, 1), ("greet2.msg", 400, 2)):
            with open(os.path.join(holder.box, name), "wb") as f:
                f.write(message(n, variant))
        holder.sims = []
        holder.daemons = []
        holder.mounts = []

    @classmethod
    def clean_rig(cls, holder):
        for d in holder.daemons:
            d.stop()
        for s in holder.sims:
            s.stop()
        holder.cleanups.close()
        left = processes_under(holder.root)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for mount in reversed(holder.mounts if not os.environ.get("ANSWERD_TEST_KEEP") else []):
            subprocess.run(["umount", "-l", mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.environ.get("ANSWERD_TEST_KEEP"):
            print("kept", holder.root)
        else:
            shutil.rmtree(holder.root, ignore_errors=True)
        return left

    def setUp(self):
        self.make_rig(self)

    def tearDown(self):
        left = self.clean_rig(self)
        self.assertEqual(left, [], "processes outlived the test")

    @staticmethod
    def start_sim(holder, *args):
        """A simulator behind the rig's link, at SPEED."""
        s = Sim(holder.cleanups, "--speed", SPEED, *args, where=holder.root, link=holder.link)
        holder.sims.append(s)
        return s

    def sim(self, *args):
        return self.start_sim(self, *args)

    def answerd(self, *args, env=None, user=None, stdout=subprocess.PIPE):
        d = Answerd(self.root, self.box, self.link, args, env, user=user, stdout=stdout)
        self.daemons.append(d)
        return d

    def box_on_tmpfs(self, size):
        """DIR on a tmpfs of `size` bytes of its own, the greetings copied in."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        saved = {}
        for name in os.listdir(self.box):
            with open(os.path.join(self.box, name), "rb") as f:
                saved[name] = f.read()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % size, "tmpfs", self.box],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stdout.decode(errors="replace").strip())
        self.mounts.append(self.box)
        for name, content in saved.items():
            with open(os.path.join(self.box, name), "wb") as f:
                f.write(content)

    def fill_disk(self, leave):
        """Fills DIR's filesystem but for `leave` bytes; returns the filler."""
        filler = os.path.join(self.box, "filler")
        with open(filler, "wb", buffering=0) as f:   # nothing held back for the close to fail on
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        with open(filler, "r+b") as f:
            f.truncate(max(0, os.path.getsize(filler) - leave))
        return filler

    def need_nobody(self):
        """Skips unless answerd can be run as the unprivileged user nobody."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run answerd as the unprivileged user nobody")
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody")
        os.chmod(self.root, 0o755)
        # answerd's own interpreter, found the way its first line finds it
        r = subprocess.run(["/usr/bin/env", "python3", "-c", "open(%r).read(); open(%r).close()" % (ANSWERD, ANSWER)],
                           user="nobody", group=NOBODY_GROUP, extra_groups=[],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            self.skipTest("nobody cannot run %s: %s" % (ANSWERD, r.stdout.decode(errors="replace")))

    def stand_in(self, name, script):
        """A small shell program in root/bin, for a converter that misbehaves."""
        path = os.path.join(self.root, "bin", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def plant(self, stem, key=None, wav=True):
        """A message as an older answerd filed it, with no record: .msg, .log
        (with the caller's key in the trace), .wav."""
        os.makedirs(self.messages, exist_ok=True)
        with open(os.path.join(self.messages, stem + ".msg"), "wb") as f:
            f.write(b"\r\n" + message(3600, len(stem)))
        with open(os.path.join(self.messages, stem + ".log"), "wb") as f:
            f.write(b"Got ring type 0\n" + (b"User pressed: %s\n" % key.encode() if key else b"")
                    + b"answerd: call finished\n")
        if wav:
            with open(os.path.join(self.messages, stem + ".wav"), "wb") as f:
                f.write(b"RIFF")

    def inbox_names(self):
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            return [os.path.basename(local_file(self.messages, file_links(e["links"])[0]))
                    for e in parse_inbox(f.read()).entries]

    def leftovers(self):
        """answerd's temporary files, wherever they are."""
        return [n for folder in (self.box, self.messages) if os.path.isdir(folder) for n in os.listdir(folder)
                if n.startswith((".index.html.", ".convert-", ".answerd-probe-", ".answerd-report"))]

    def caller(self, name, n, variant):
        path = os.path.join(self.root, name)
        stream = message(n, variant)
        with open(path, "wb") as f:
            f.write(stream)
        return path, stream

    def messages_in_order(self):
        """Message names answerd made, oldest first."""
        def order(name):
            m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)(?:-(\d+))?\.msg$", name)
            return (m.group(1), int(m.group(2) or 1))
        names = [n for n in os.listdir(self.messages)
                 if re.match(r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d+)?\.msg$", n)]
        return sorted(names, key=order)

    def read(self, name):
        with open(os.path.join(self.messages, name), "rb") as f:
            return f.read()

    def log_of(self, msg_name):
        return self.read(msg_name[:-4] + ".log").decode("latin-1")


def stem_seconds(name):
    return time.mktime(time.strptime(name[:19], "%Y-%m-%dT%H-%M-%S"))


class InboxParser(html.parser.HTMLParser):
    """The entries of an inbox page (answerd's or the served one): the
    class, the text (a form's left out: the served page's buttons), the
    audio source and the links of each <li>, in page order."""

    def __init__(self):
        super().__init__()
        self.title = ""
        self.heading = ""
        self.tags = []
        self.entries = []
        self._in_title = False
        self._in_heading = False
        self._in_form = False
        self._entry = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        if tag == "title":
            self._in_title = True
        elif tag == "h1":
            self._in_heading = True
        elif tag == "li":
            self._entry = {"class": a.get("class"), "text": "", "audio": [], "links": []}
            self.entries.append(self._entry)
        elif tag == "form":
            self._in_form = True
        elif tag == "audio" and self._entry is not None:
            self._entry["audio"].append(a.get("src"))
        elif tag == "a" and self._entry is not None:
            self._entry["links"].append(a.get("href"))

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False
        elif tag == "h1":
            self._in_heading = False
        elif tag == "li":
            self._entry = None
        elif tag == "form":
            self._in_form = False

    def handle_data(self, data):
        if self._in_form:
            return
        if self._in_title:
            self.title += data
        elif self._in_heading:
            self.heading += data
        elif self._entry is not None:
            self._entry["text"] += data


def parse_inbox(text):
    p = InboxParser()
    p.feed(text)
    p.close()
    return p


def file_links(links):
    """The links of a page's entry that name files: a tel: link calls
    the caller back."""
    return [ref for ref in links if urllib.parse.urlsplit(ref).scheme != "tel"]


def local_file(base_dir, ref):
    """The file a relative link on a page in base_dir points to."""
    parts = urllib.parse.urlsplit(ref)
    if parts.scheme or parts.netloc or ref.startswith("/"):
        raise AssertionError("link %r is not relative" % ref)
    return os.path.join(base_dir, os.fsdecode(urllib.parse.unquote_to_bytes(parts.path)))
