"""The owner's screening lists as the inbox changes them: a caller put on
a spool's block list (DIR/blocked) or taken off it, or put on its allow list
(DIR/allowed): the lists answer reads at every ring, one entry a line, '#'
starting a comment (man answer, --block, --allow).

Only a number goes in, written as answer reads a number: a '+' first or
not, digits, and the separators " -.()" that are only for the eye. Never a
newline, a '*' (a prefix, which would block every number that starts so),
the words private and unknown, or anything else, whatever the caller ID or
a request said: a number that is not one is refused (NotANumber). Only an
entry of the number itself (separators aside) is taken off; a prefix that
covers it, a comment, every other line stay as they are.

The list is the owner's file. A change is made under an exclusive lock
(flock) of the list, so that two clicks at once make one change, and is
written whole beside it under a dot name, then renamed into place: answer,
reading at a ring, sees the list before or after, never half of it. The new
file has the old one's mode, owner and group; one whose group (or, without
the group's read, its owner) cannot be kept is not written. A write that
fails (a full disk) leaves the list as it was. Where the inbox may write
the list but not its folder, a number is appended in place instead (taken
back when the write fails part way), and a removal is refused. A link or
anything but a regular file at the name is left alone (NotAFile)."""

import errno
import fcntl
import os
import re
import stat
import tempfile

from answer_service.files import NotAFile, fsync_dir, lines_of, open_regular, remove_quietly, what_is, write_all
from answer_service.screening import ALLOW_LIST, BLOCK_LIST

MAX_DIGITS = 40        # what answer keeps of a number
MAX_ENTRY = 60         # what answer shows of an entry
ANSWER_LINE = 200      # answer reads no entry from a longer line: it is odd to answer
MAX_LIST = 1 << 20     # a larger list is no one's typing: left alone
NEW_MODE = 0o660       # a list made here, as answerd makes DIR/blocked
SEPARATORS = " -.()"
_DIGITS = re.compile(r"^\+?[0-9]{1,%d}$" % MAX_DIGITS)
_ALLOWED = frozenset("0123456789+" + SEPARATORS)

__all__ = ["ALLOW_LIST", "BLOCK_LIST", "Listed", "NotAFile", "NotANumber", "add", "entry_for", "remove"]


class NotANumber(ValueError):
    """What was to be put on a list or taken off is no number answer would
    read there."""


def _digits(text):
    return "".join(c for c in text if c not in SEPARATORS)


def entry_for(number):
    """The list's line for a caller's number, or None when it is no number
    that can be listed so."""
    if not isinstance(number, str):
        return None
    entry = number.strip(" ")
    if not entry or len(entry) > MAX_ENTRY or not set(entry) <= _ALLOWED:
        return None
    return entry if _DIGITS.match(_digits(entry)) else None


class Listed:
    """What DIR's list `name` holds now: the digits of its number entries
    (`digits`) and the text of every entry (`entries`: a prefix such as
    0900* too). Empty when there is no list or it is not a plain file."""

    def __init__(self, directory, name=BLOCK_LIST):
        self.entries = set()
        try:
            fd, _ = open_regular(os.path.join(directory, name))
        except (OSError, NotAFile):
            fd = None
        if fd is not None:
            try:
                self.entries = {t for t in (_entry_text(raw) for raw, _ in lines_of(fd)) if t}
            except OSError:
                pass
            finally:
                os.close(fd)
        self.digits = {_digits(t) for t in self.entries if not t.endswith("*")}

    def holds(self, number, entry=""):
        """Whether the caller's number is an entry of its own, or `entry`
        (the one answer's record says matched the call) is still one."""
        listed = entry_for(number)
        return (listed is not None and _digits(listed) in self.digits) or (bool(entry) and entry in self.entries)


def _entry_text(raw):
    """The entry of a list's line, comment and blanks aside ("" for none),
    as answer reads it: none from a line longer than it reads."""
    if len(raw) > ANSWER_LINE:
        return ""
    return raw.split(b"#", 1)[0].decode("ascii", "replace").strip(" \t\r")


def _entry_digits(raw):
    """The digits of a number entry's line, or None for any other line."""
    text = _entry_text(raw)
    return _digits(text) if text and not text.endswith("*") else None


def add(directory, number, name=BLOCK_LIST):
    """Puts number on DIR's list `name`, made when there is none. True when
    it was added, False when it was there already. Raises NotANumber,
    NotAFile, OSError (the list cannot be written: no permission, a full
    disk; nothing of it changed)."""
    entry = _checked(number)

    def change(data):
        if any(_entry_digits(raw) == _digits(entry) for raw in data.split(b"\n")):
            return None, None
        line = (b"" if not data or data.endswith(b"\n") else b"\n") + entry.encode("ascii") + b"\n"
        return data + line, line
    return _edit(directory, name, change, create=True)


def remove(directory, number, name=BLOCK_LIST):
    """Takes every entry of number (separators aside) off DIR's list
    `name`. True when one was there, False when none was (or there is no
    list). Raises what add() raises."""
    digits = _digits(_checked(number))

    def change(data):
        lines = data.split(b"\n")
        kept = [raw for raw in lines if _entry_digits(raw) != digits]
        return (None if len(kept) == len(lines) else b"\n".join(kept)), None
    return _edit(directory, name, change, create=False)


def _checked(number):
    entry = entry_for(number)
    if entry is None:
        raise NotANumber(number)
    return entry


def _open_list(path, create):
    """The list at path open for reading and writing, or None when there
    is none and create is false."""
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | (os.O_CREAT if create else 0)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        if not create:
            return None
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise NotAFile(what_is(st.st_mode))
    try:
        fd = os.open(path, flags | (os.O_EXCL if st is None else 0), NEW_MODE)
    except (FileNotFoundError, FileExistsError):
        return None if not create else _open_list(path, False)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise NotAFile(what_is(stat.S_IFLNK)) from None
        raise
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise NotAFile(what_is(mode))
    if st is None:
        try:
            os.fchmod(fd, NEW_MODE)   # whatever the umask: answerd's group reads it
        except OSError:
            pass
    return fd


def _edit(directory, name, change, create):
    """change(the list's bytes) -> (the new bytes, or None for no change;
    the bytes appended, when that is all the change is), made under the
    list's lock and written. Whether the list changed."""
    path = os.path.join(directory, name)
    for _ in range(10):
        fd = _open_list(path, create)
        if fd is None:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            st = os.fstat(fd)
            try:
                there = os.lstat(path)
            except FileNotFoundError:
                there = None
            if there is None or (there.st_dev, there.st_ino) != (st.st_dev, st.st_ino):
                continue   # another change renamed its list into place meanwhile: that one is locked next
            if st.st_size > MAX_LIST:
                raise NotAFile("larger than %d KiB" % (MAX_LIST >> 10))
            data = os.pread(fd, st.st_size + 1, 0)
            new, appended = change(data)
            if new is None:
                return False
            try:
                _replace(directory, path, new, st)
            except PermissionError:
                if appended is None:
                    raise
                _append(fd, path, len(data), appended)
            return True
        finally:
            os.close(fd)
    raise OSError(errno.EAGAIN, "it is changed by others all the time", path)


def _replace(directory, path, data, st):
    """data as the list at path (st: the list's stat) through a new file
    beside it, renamed into place."""
    fd, new = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".new", dir=directory)
    try:
        write_all(fd, data)
        os.fchmod(fd, stat.S_IMODE(st.st_mode))
        _keep_owner(fd, st)
        os.fsync(fd)
        os.rename(new, path)
    except BaseException:
        remove_quietly(new)
        raise
    finally:
        os.close(fd)
    try:
        fsync_dir(directory)
    except OSError:
        pass


def _keep_owner(fd, st):
    """The new list's owner and group those of the list (st); as another
    user, the group at least, with its read for the owner's program."""
    try:
        os.fchown(fd, st.st_uid, st.st_gid)
        return
    except PermissionError:
        pass
    if not st.st_mode & stat.S_IRGRP:
        raise OSError(errno.EPERM, "its owner could no longer read it")
    try:
        os.fchown(fd, -1, st.st_gid)
    except PermissionError:
        raise OSError(errno.EPERM, "its group cannot be kept") from None


def _append(fd, path, size, data):
    """data appended to the list at fd of `size` bytes, in place; taken
    back when the write fails part way."""
    try:
        if os.pwrite(fd, data, size) != len(data):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
        os.fsync(fd)
    except OSError:
        os.ftruncate(fd, size)   # nothing of it half there
        raise
