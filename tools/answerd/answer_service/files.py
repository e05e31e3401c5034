"""Reading and writing files that anyone may have put there: a link is never
followed, a FIFO never waited on, and what is not a regular file is named,
not read."""

import errno
import os
import stat

CHUNK = 1 << 16        # files and pipes are read in pieces of this size
LINE_MAX = 4096        # a longer line of a calls log or a list is none of theirs
NO_ROOM = (errno.ENOSPC, errno.EDQUOT)

UMASK = os.umask(0)
os.umask(UMASK)


class NotAFile(Exception):
    """A path that holds something answerd does not read: the text says
    what it is ("a FIFO", "a symbolic link", "unreadable (...)")."""


def what_is(mode):
    for test, words in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                        (stat.S_ISLNK, "a symbolic link"), (stat.S_ISSOCK, "a socket"),
                        (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")):
        if test(mode):
            return words
    return "not a regular file"


def open_regular(path, flags=os.O_RDONLY):
    """(fd, stat) of the regular file at path. Never follows a link and
    never waits (a FIFO opened for reading would wait for a writer, and one
    read forever). Raises FileNotFoundError, or NotAFile saying what is
    there."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise
    except OSError as e:
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            mode = stat.S_IFREG
        if not stat.S_ISREG(mode):
            raise NotAFile(what_is(mode)) from None
        raise NotAFile("unreadable (%s)" % e.strerror) from None
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise NotAFile(what_is(st.st_mode))
    return fd, st


def not_own(st):
    """What makes a regular file (its stat) not answerd's own to file as a
    message, in words, or None: another name for it (a hard link, through
    which someone else could read or rewrite it) or another owner."""
    if st.st_nlink > 1:
        return "a hard link (%d names)" % st.st_nlink
    if st.st_uid != os.geteuid():
        return "a file of another user (uid %d)" % st.st_uid
    return None


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def names_in(folder):
    """The names in folder, one at a time (os.scandir): a spool's ten
    thousand messages are never one list. Raises OSError as os.listdir."""
    with os.scandir(folder) as entries:
        for entry in entries:
            yield entry.name


def lines_of(fd):
    """The lines of the file at fd from its start, read in pieces, each as
    (its bytes without the newline, whether a newline ended it): only the
    last can have none. A line longer than LINE_MAX is skipped, never held
    whole, so memory stays at a piece and a line however long the file or a
    line is. Raises OSError as os.pread."""
    pos = 0
    rest = b""
    too_long = False
    while True:
        chunk = os.pread(fd, CHUNK, pos)
        if not chunk:
            break
        pos += len(chunk)
        lines = (rest + chunk).split(b"\n")
        rest = lines.pop()
        for line in lines:
            if not too_long and len(line) <= LINE_MAX:
                yield line, True
            too_long = False
        if len(rest) > LINE_MAX:
            rest, too_long = b"", True
    if rest and not too_long:
        yield rest, False
