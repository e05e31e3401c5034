"""The greetings of a spool as the owner changes them from the inbox:
DIR/greet1.wav and DIR/greet2.wav, which answerd turns into every voice
format before the next call.

A new greeting is any sound file sox reads, of at most UPLOAD_LIMIT bytes
and LONGEST seconds: soxi and sox (each bounded in time) read it in a
folder of its own, sox writes it as WAV beside the greeting under a dot
name, and only then is it renamed into place, mode 0660. The greeting it
replaces is kept as DIR/greetN.previous.wav, so that it can be had back;
the shipped one (share/answer/greetN.wav) can be had back at any time.
What cannot be read, is too long or too large, or cannot be written leaves
the greeting as it was and raises Refused with words for the owner.
"""

import os
import shutil
import subprocess
import tempfile

from answer_service.files import NotAFile, open_regular, remove_quietly
from answer_service.greetings import GREETING_MODE as MODE, GREETINGS, PREVIOUS_WAV as PREVIOUS

UPLOAD_LIMIT = 10 << 20   # bytes of a sound file sent as a greeting
LONGEST = 120.0           # seconds a greeting may last
SOX_SECONDS = 30          # for soxi or sox on one upload, far above what they take


class Refused(Exception):
    """The greeting is left as it was; the text says why."""


def shipped_dir(program):
    """share/answer beside the bin/ the program is in (/usr/share/answer
    for /usr/bin/answer-inbox)."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(program))), "share", "answer")


def path_of(directory, greeting, suffix=".wav"):
    if greeting not in GREETINGS:
        raise Refused("there is no greeting %r" % greeting)
    return os.path.join(directory, greeting + suffix)


def open_greeting(directory, greeting, previous=False):
    """(fd, size) of the greeting's WAV (or the one it replaced), or None
    when there is none or what is there is no plain file of its own."""
    try:
        fd, st = open_regular(path_of(directory, greeting, PREVIOUS if previous else ".wav"))
    except (OSError, NotAFile, Refused):
        return None
    if st.st_nlink != 1:
        os.close(fd)
        return None
    return fd, st.st_size


def _bounded(argv):
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=SOX_SECONDS, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                                     "LC_ALL": "C"})
    except FileNotFoundError:
        raise Refused("%s is not installed here (Debian package sox)" % argv[0]) from None
    except subprocess.TimeoutExpired:
        raise Refused("%s took more than %d s over it" % (argv[0], SOX_SECONDS)) from None
    return r


def _length(path):
    r = _bounded(["soxi", "-D", path])
    try:
        seconds = float(r.stdout.decode("ascii").strip()) if r.returncode == 0 else None
    except (UnicodeDecodeError, ValueError):
        seconds = None
    if seconds is None:
        raise Refused("that is no sound file sox can read")
    if seconds > LONGEST:
        raise Refused("it lasts %.0f s; a greeting may last %.0f s at most" % (seconds, LONGEST))
    if seconds <= 0:
        raise Refused("it holds no sound")
    return seconds


def _copy_to(source_fd, target):
    """source_fd's bytes into the new file target (mode MODE)."""
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, MODE)
    with os.fdopen(fd, "wb") as out, os.fdopen(os.dup(source_fd), "rb") as src:
        src.seek(0)
        shutil.copyfileobj(src, out)
        out.flush()
        os.fchmod(out.fileno(), MODE)
        os.fsync(out.fileno())


def _install(directory, greeting, new):
    """The WAV at new (beside the greeting) renamed into place; the one it
    replaces copied to greetN.previous.wav first."""
    target = path_of(directory, greeting)
    found = open_greeting(directory, greeting)
    if found is not None:
        keep = os.path.join(directory, ".%s.previous.new" % greeting)
        remove_quietly(keep)
        try:
            _copy_to(found[0], keep)
            os.replace(keep, path_of(directory, greeting, PREVIOUS))
        finally:
            os.close(found[0])
            remove_quietly(keep)
    os.replace(new, target)


def _new_name(directory, greeting):
    new = os.path.join(directory, ".%s.wav.new" % greeting)
    remove_quietly(new)
    return new


def replace(directory, greeting, upload, size):
    """The sound file upload (an open file of size bytes) as the greeting.
    Returns its length in seconds. Raises Refused."""
    path_of(directory, greeting)
    if size > UPLOAD_LIMIT:
        raise Refused("it is %d bytes; a greeting may have %d at most" % (size, UPLOAD_LIMIT))
    if size == 0:
        raise Refused("no file was sent")
    new = _new_name(directory, greeting)
    try:
        with tempfile.TemporaryDirectory(prefix="answer-inbox-") as work:
            sent = os.path.join(work, "sent")
            _copy_to(upload.fileno(), sent)
            seconds = _length(sent)
            r = _bounded(["sox", "-V1", sent, "-t", "wav", "-b", "16", new])
            if r.returncode != 0 or not os.path.isfile(new):
                raise Refused("sox cannot turn it into WAV: %s" % _said(r.stderr))
        os.chmod(new, MODE)
        _install(directory, greeting, new)
    except OSError as e:
        raise Refused("it cannot be written (%s)" % e.strerror) from None
    finally:
        remove_quietly(new)
    return seconds


def restore(directory, greeting, shipped=None):
    """The greeting it replaced back (the one now there kept in its stead),
    or with shipped (a folder) the shipped one. Raises Refused."""
    if shipped is None:
        found = open_greeting(directory, greeting, previous=True)
        missing = "there is no earlier greeting here"
    else:
        try:
            fd, st = open_regular(path_of(shipped, greeting))
            found = fd, st.st_size
        except (OSError, NotAFile):
            found = None
        missing = "no greeting was shipped in %s" % path_of(shipped, greeting)
    if found is None:
        raise Refused(missing)
    new = _new_name(directory, greeting)
    try:
        _copy_to(found[0], new)
        _install(directory, greeting, new)
    except OSError as e:
        raise Refused("it cannot be written (%s)" % e.strerror) from None
    finally:
        os.close(found[0])
        remove_quietly(new)


def _said(stderr):
    return stderr.decode("utf-8", "replace").strip().splitlines()[-1][:200] if stderr.strip() else "no reason given"
