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

from answer_service.files import NotAFile, lines_of, open_regular, what_is
from answer_service.screening import BLOCK_LIST

MAX_DIGITS = 40        # what answer keeps of a number
MAX_ENTRY = 60         # what answer shows of an entry
ANSWER_LINE = 200      # answer reads no entry from a longer line: it is odd to answer
SEPARATORS = " -.()"
_DIGITS = re.compile(r"^\+?[0-9]{1,%d}$" % MAX_DIGITS)
_ALLOWED = frozenset("0123456789+" + SEPARATORS)


class NotANumber(ValueError):
    """What was to be blocked is no number answer would block."""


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
    """Whether the list at fd has a number entry of these digits."""
    return any(_same(raw, digits) for raw, _ in lines_of(fd))


def blocked_digits(directory):
    """The digits of every number entry on DIR's block list (a set): empty
    when there is no list or it is not a plain file."""
    try:
        fd, _ = open_regular(os.path.join(directory, BLOCK_LIST))
    except (OSError, NotAFile):
        return set()
    try:
        return {d for d in (_entry_digits(raw) for raw, _ in lines_of(fd)) if d is not None}
    finally:
        os.close(fd)


def is_blocked(number, digits):
    """Whether the caller's number is one of the entries' digits."""
    entry = entry_for(number)
    return entry is not None and _digits(entry) in digits


def _ends_a_line(fd, size):
    """Whether the list of `size` bytes at fd is empty or ends in a newline."""
    return size == 0 or os.pread(fd, 1, size - 1) == b"\n"


def _same(raw, digits):
    return _entry_digits(raw) == digits


def _entry_digits(raw):
    """The digits of a number entry's line, or None for any other line."""
    if len(raw) > ANSWER_LINE:
        return None
    text = raw.split(b"#", 1)[0].decode("ascii", "replace").strip(" \t\r")
    return _digits(text) if text and not text.endswith("*") else None


def add(directory, number):
    """Puts number on DIR's block list. True when it was added, False when
    it was there already. Raises NotANumber, NotAFile, OSError (the list
    cannot be written: no permission, a full disk; nothing of it changed)."""
    entry = entry_for(number)
    if entry is None:
        raise NotANumber(number)
    path = os.path.join(directory, BLOCK_LIST)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise NotAFile(what_is(st.st_mode))
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise NotAFile(what_is(stat.S_IFLNK)) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotAFile(what_is(mode))
        fcntl.flock(fd, fcntl.LOCK_EX)
        if _holds(fd, _digits(entry)):
            return False
        size = os.fstat(fd).st_size
        data = (b"" if _ends_a_line(fd, size) else b"\n") + entry.encode("ascii") + b"\n"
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
