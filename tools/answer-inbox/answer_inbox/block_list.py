"""A caller put on a spool's block list (DIR/blocked) from the inbox: the
list answer reads at every ring, one entry a line, '#' starting a comment
(man answer, --block).

Only a number goes in, written as answer reads a number: a '+' first or
not, digits, and the separators " -.()" that are only for the eye. Never a
newline, a '*' (a prefix, which would block every number that starts so),
the words private and unknown, or anything else, whatever the caller ID or
a request said: a number that is not one is refused (NotANumber).

The list is the owner's file: it is appended to in place, so its mode, its
owner and the owner's own lines and comments stay as they are, under an
exclusive lock (flock) so that two clicks at once add one line. A write
that fails part way (a full disk) is taken back, so the list never ends in
half a number. An entry of the same number (separators aside) is not added
again. A link or anything but a regular file at the name is left alone
(NotAFile)."""

import errno
import fcntl
import os
import re
import stat

NAME = "blocked"
MAX_DIGITS = 40        # what answer keeps of a number
MAX_ENTRY = 60         # what answer shows of an entry
LINE_MAX = 4096        # a longer line is no entry answer reads
CHUNK = 1 << 16
SEPARATORS = " -.()"
_DIGITS = re.compile(r"^\+?[0-9]{1,%d}$" % MAX_DIGITS)
_ALLOWED = frozenset("0123456789+" + SEPARATORS)


class NotANumber(ValueError):
    """What was to be blocked is no number answer would block."""


class NotAFile(Exception):
    """The list's name holds a link or something else than a file; the
    text says which."""


def _digits(text):
    return "".join(c for c in text if c not in SEPARATORS)


def entry_for(number):
    """The list's line for a caller's number, or None when it is no number
    that can be blocked so."""
    if not isinstance(number, str):
        return None
    entry = number.strip(" ")
    if not entry or len(entry) > MAX_ENTRY or not set(entry) <= _ALLOWED:
        return None
    return entry if _DIGITS.match(_digits(entry)) else None


def _holds(fd, digits):
    """(whether the list at fd has a number entry of these digits, its
    size, whether it ends in a newline or is empty)."""
    size = 0
    rest = b""
    last = b"\n"
    while True:
        chunk = os.pread(fd, CHUNK, size)
        if not chunk:
            break
        size += len(chunk)
        last = chunk[-1:]
        lines = (rest + chunk).split(b"\n")
        rest = lines.pop()[:LINE_MAX]
        for raw in lines:
            if _same(raw, digits):
                return True, size, True
    return _same(rest, digits), size, last == b"\n"


def _same(raw, digits):
    text = raw.split(b"#", 1)[0].decode("ascii", "replace").strip(" \t\r")
    return bool(text) and not text.endswith("*") and _digits(text) == digits


def add(directory, number):
    """Puts number on DIR's block list. True when it was added, False when
    it was there already. Raises NotANumber, NotAFile, OSError (the list
    cannot be written: no permission, a full disk; nothing of it changed)."""
    entry = entry_for(number)
    if entry is None:
        raise NotANumber(number)
    path = os.path.join(directory, NAME)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise NotAFile("a link" if stat.S_ISLNK(st.st_mode) else "not a plain file")
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise NotAFile("a link") from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotAFile("not a plain file")
        fcntl.flock(fd, fcntl.LOCK_EX)
        there, size, ends = _holds(fd, _digits(entry))
        if there:
            return False
        data = ("" if ends else "\n").encode() + entry.encode("ascii") + b"\n"
        try:
            if os.pwrite(fd, data, size) != len(data):
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
            os.fsync(fd)
        except OSError:
            os.ftruncate(fd, size)   # nothing of it half there
            raise
        return True
    finally:
        os.close(fd)
