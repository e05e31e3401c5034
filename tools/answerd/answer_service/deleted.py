"""The messages set aside: messages/deleted/. A delete by phone (answer,
key 3) and the served inbox's Delete move a message with its files
(message_parts.PARTS) in there, out of every list and count; the inbox's
Restore moves one back, never over a message of the same name. answerd
empties it after each call of what was set aside more than KEEP_DAYS ago.

When a message was set aside is the modification time of its stamp,
deleted/NAME.deleted, an empty file: the inbox makes it as it moves the
files; answer, which moves them by phone, makes none, and answerd stamps
such a message when it first finds it without one (right after that call,
or at its start). So nothing is emptied before its time; a stamp is never
read for more than its time.

An older answerd's folder of the messages deleted by phone,
messages/deleted-by-phone/, is moved into deleted/ at answerd's start, file
by file, never over a file there: what cannot go is left where it is, in
one line.

Every name is checked before it is used: NAME is a message's stem
(message_parts.message_stem), acted on in these two folders only, a link
never followed. Failures: OSError from the file system; Refused when a move
would overwrite a message."""

import ctypes
import errno
import os
import stat
import time

from .files import UMASK, is_regular, names_in
from .message_parts import PARTS, message_stem
from .output import shown, warn

FOLDER = "deleted"             # in messages/; answer's kDeletedFolder (messages/phone_messages.h)
OLD_FOLDER = "deleted-by-phone"  # an older answerd's, moved into FOLDER
STAMP = ".deleted"             # deleted/NAME.deleted: its modification time is when NAME was set aside
KEEP_DAYS = 30                 # a message set aside longer ago is removed for good after a call
_DAY = 86400
_RENAME_NOREPLACE = 1
_AT_FDCWD = -100
_renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)   # glibc 2.28 on
if _renameat2 is not None:
    _renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    _renameat2.restype = ctypes.c_int


class Refused(Exception):
    """A move that would overwrite a message of the same name."""


def _move(src, dst):
    """Renames src to dst, never over a file at dst (FileExistsError)."""
    if _renameat2 is not None:
        if _renameat2(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst), _RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno()
        if code not in (errno.EINVAL, errno.ENOSYS):
            raise OSError(code, os.strerror(code), src, None, dst)
    # A file system without it: the check, then the move.
    if os.path.lexists(dst):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst)
    os.rename(src, dst)


def _there(messages):
    """messages/deleted/ when it is a folder (not a link to one), else None."""
    path = os.path.join(messages, FOLDER)
    try:
        return path if stat.S_ISDIR(os.lstat(path).st_mode) else None
    except OSError:
        return None


def folder_of(messages):
    """messages/deleted/, made when missing. Raises OSError, and
    NotADirectoryError when something else is at its name (a link)."""
    path = os.path.join(messages, FOLDER)
    try:
        os.mkdir(path, 0o777)
        made = True
    except FileExistsError:
        made = False
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, "not a folder (a link?)", path)
    if made and os.stat(messages).st_mode & 0o020:
        # The group may change the spool (answerd and the inbox both move
        # files in and out): the umask would take its write away.
        os.chmod(path, stat.S_IMODE(st.st_mode) | 0o070)
    return path


def _stamp(aside, stem):
    fd = os.open(os.path.join(aside, stem + STAMP),
                 os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666 & ~UMASK)
    try:
        os.utime(fd)
    finally:
        os.close(fd)


def _move_parts(src, dst, stem):
    """Moves NAME.msg, then the files beside it, from src to dst: the
    message first, and none of them over a file there (such a file stays
    where it was). Returns the names moved. Raises Refused when dst holds
    a message of that name."""
    try:
        _move(os.path.join(src, stem + ".msg"), os.path.join(dst, stem + ".msg"))
    except FileExistsError:
        raise Refused("%s/ holds a message of that name already" % os.path.basename(dst)) from None
    moved = [stem + ".msg"]
    for ext in PARTS[1:]:
        try:
            _move(os.path.join(src, stem + ext), os.path.join(dst, stem + ext))
            moved.append(stem + ext)
        except (FileNotFoundError, FileExistsError):
            pass
    return moved


def set_aside(messages, name):
    """Moves the message NAME (its .msg or its stem) with its files into
    deleted/ and stamps it. Returns the names moved, [] when there is no
    such message. Raises OSError, Refused."""
    stem = message_stem(name)
    if stem is None or not is_regular(os.path.join(messages, stem + ".msg")):
        return []
    aside = folder_of(messages)
    moved = _move_parts(messages, aside, stem)
    try:
        _stamp(aside, stem)
    except OSError:
        pass   # set aside all the same; answerd stamps it after the next call, or says why not
    return moved


def restore(messages, name):
    """Moves the message NAME back from deleted/ with its files. Returns
    the names moved, None when deleted/ holds no such message. Raises
    Refused when a file of that name is in messages/ (nothing is moved
    then), OSError."""
    stem = message_stem(name)
    aside = _there(messages)
    if stem is None or aside is None or not is_regular(os.path.join(aside, stem + ".msg")):
        return None
    taken = [stem + ext for ext in PARTS if os.path.lexists(os.path.join(messages, stem + ext))]
    if taken:
        raise Refused("a message of that name is in the list (%s)" % shown(taken[0]))
    try:
        os.unlink(os.path.join(aside, stem + STAMP))
    except FileNotFoundError:
        pass
    return _move_parts(aside, messages, stem)


def listing(messages):
    """[(NAME, when it was set aside: seconds since the epoch, or None
    before answerd has stamped it)] of the messages in deleted/, the last
    set aside first."""
    aside = _there(messages)
    found = []
    try:
        names = [n for n in names_in(aside) if n.endswith(".msg") and message_stem(n) is not None] if aside else []
    except OSError:
        return found
    for name in names:
        stem = name[:-len(".msg")]
        if is_regular(os.path.join(aside, name)):
            found.append((stem, _stamp_time(aside, stem)))
    found.sort(key=lambda f: (f[1] is not None, f[1] or 0, f[0]), reverse=True)
    return found


def _stamp_time(aside, stem):
    try:
        st = os.lstat(os.path.join(aside, stem + STAMP))
    except OSError:
        return None
    return st.st_mtime if stat.S_ISREG(st.st_mode) else None


def empty_old(messages, now=None):
    """Removes for good the messages set aside more than KEEP_DAYS ago
    (their files and stamp), and stamps those that have no stamp yet.
    Returns the stems removed. Says in one line what cannot be done."""
    now = time.time() if now is None else now
    aside = _there(messages)
    gone, failed = [], []
    try:
        stems = {n[:-len(ext)] for n in names_in(aside) for ext in (".msg", STAMP) if n.endswith(ext)} if aside else ()
    except OSError as e:
        stems, failed = (), [(aside, e)]
    for stem in sorted(s for s in stems if message_stem(s) == s):
        try:
            when = _stamp_time(aside, stem)
            if when is None:
                if is_regular(os.path.join(aside, stem + ".msg")):
                    _stamp(aside, stem)
            elif now - when > KEEP_DAYS * _DAY:
                _remove(aside, stem)
                gone.append(stem)
        except OSError as e:
            failed.append((e.filename or os.path.join(aside, stem), e))
    if failed:
        where, e = failed[0]
        warn("cannot empty %s of what was deleted more than %d days ago: %s: %s%s"
             % (shown(os.path.join(messages, FOLDER)), KEEP_DAYS, shown(where), e.strerror,
                " (and %d more)" % (len(failed) - 1) if len(failed) > 1 else ""))
    return gone


def _remove(aside, stem):
    """The files of a message set aside and its stamp, for good."""
    for ext in PARTS + (STAMP,):
        try:
            os.unlink(os.path.join(aside, stem + ext))
        except FileNotFoundError:
            pass


def move_old_folder(messages):
    """Moves an older answerd's deleted-by-phone/ into deleted/, file by
    file, and removes it once empty. Returns the number of files moved."""
    old = os.path.join(messages, OLD_FOLDER)
    if not os.path.isdir(old) or os.path.islink(old):
        return 0
    moved, left = 0, []
    try:
        aside = folder_of(messages)
        for name in sorted(names_in(old)):
            try:
                _move(os.path.join(old, name), os.path.join(aside, name))
                moved += 1
            except FileExistsError:
                left.append(name)
        if not left:
            os.rmdir(old)
    except OSError as e:
        warn("cannot move %s into %s: %s" % (shown(old), FOLDER, e.strerror))
        return moved
    if left:
        warn("%d file%s left in %s: %s holds files of the same name%s"
             % (len(left), "" if len(left) == 1 else "s", shown(old), FOLDER,
                " (%s)" % shown(left[0]) if len(left) == 1 else ", the first %s" % shown(left[0])))
    return moved
