"""The folder's stamp, kept in the index (a table of one row): what
messages/ was (device, inode, modification and change time) when the rows
were last known to be what its files say. A sync that finds the folder as
its stamp says lists nothing, so a look at an archive that has not changed
costs the same at ten messages as at a hundred thousand.

Every name added, removed or renamed changes the folder's times; a file
written in place does not (a sync by names never looked at those). Times
have a granularity, though: a change made in the same tick as the look
before a listing leaves them as they were. So a stamp is kept only when the
folder's last change is older than that (SETTLED_FINE on a filesystem that
keeps parts of a second, SETTLED_COARSE on one that counts whole seconds;
FAT counts two): any later change moves the times on. The change time is
part of the stamp because nothing can set it back (utime sets the
modification time to anything, and sets the change time to now).

Failures: read and write raise sqlite3 errors as the index's own queries
do; a stamp that cannot be written is no loss (the next sync lists).
"""

import os
import sqlite3
import time

from .files import UMASK, NotAFile, open_regular, write_all

TABLE = "folder_stamp"
CREATE = ("CREATE TABLE IF NOT EXISTS folder_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), "
          "dev INTEGER NOT NULL, ino INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL)")
SETTLED_FINE = 0.05    # seconds; a jiffy is at most 10 ms
SETTLED_COARSE = 3.0
_NS = 1000000000


class Look:
    """The folder as one os.stat saw it, and when."""

    def __init__(self, folder):
        self.at = time.time_ns()
        st = os.stat(folder)
        self.stamp = (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)

    def settled_in(self):
        """Seconds until a change after this look could no longer share
        its times: 0 when it cannot now."""
        ctime, mtime = self.stamp[3], self.stamp[2]
        margin = SETTLED_COARSE if ctime % _NS == 0 and mtime % _NS == 0 else SETTLED_FINE
        return max(0.0, (ctime + margin * _NS - self.at) / _NS)


def stored(db):
    """The stamp the index keeps, or None."""
    try:
        row = db.execute("SELECT dev, ino, mtime_ns, ctime_ns FROM folder_stamp").fetchone()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e):   # an index made before stamps
            return None
        raise
    return tuple(row) if row else None


def store(db, look):
    """Keeps look's stamp when it is settled (else leaves the one there:
    it no longer matches the folder). Within the caller's transaction."""
    if look.settled_in() > 0:
        return False
    db.execute(CREATE)
    db.execute("INSERT OR REPLACE INTO folder_stamp VALUES (1, ?, ?, ?, ?)", look.stamp)
    return True


def write_file(path, look):
    """Keeps look's stamp in a file of its own (written whole under a
    temporary name, created anew, then renamed into place; never through a
    link): the stamp of a folder whose index has just been closed, which
    removes the index's own -wal and -shm files from it. Raises OSError."""
    tmp = path + ".new"
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666 & ~UMASK)
    try:
        write_all(fd, b"%d %d %d %d\n" % look.stamp)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def read_file(path):
    """The stamp write_file() kept at path, or None (none there, or not a
    regular file of that form)."""
    try:
        fd, _ = open_regular(path)
    except (OSError, NotAFile):
        return None
    try:
        values = tuple(int(v) for v in os.read(fd, 200).split())
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)
    return values if len(values) == 4 else None
