"""What changed in a folder, told by the kernel (inotify): the names that
were created, removed, renamed or written since the last look, so that
keeping the index true after a call costs what changed, not what is there.

A watch is only as good as the kernel's word, so there is none where that
word is incomplete: on a network filesystem (a change made by another
machine sends no event here) and where inotify cannot be had (no more
watches, no inotify). Without one the index compares the folder's stamp
(folder_stamp.py) and lists the folder when it moved.

Failures: open_watch() returns None when there can be no watch; take()
returns None when the kernel's queue overflowed or the folder itself was
moved or removed: every name may have changed, and the watch is over.
"""

import ctypes
import os
import select
import struct

IN_CLOSE_WRITE = 0x008     # (not IN_MODIFY: a log gets a line at a time; its close is enough)
IN_MOVED_FROM = 0x040
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x01000000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
WATCHED = (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF
           | IN_ONLYDIR)
THE_END = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF
EVENT = struct.Struct("iIII")    # struct inotify_event: wd, mask, cookie, len; then len bytes of name
READ_SIZE = 65536

# Filesystems whose changes may come from elsewhere (statfs f_type): NFS,
# SMB/CIFS (three), FUSE (sshfs and its kind), 9p, Ceph, AFS (two), Coda,
# OCFS2, GFS2, Lustre.
REMOTE = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x65735546, 0x01021997, 0x00C36400, 0x5346414F, 0x6B414653,
          0x73757245, 0x7461636F, 0x01161970, 0x0BD00BD0}

_libc = None


def _lib():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)   # the C library this Python runs on
    return _libc


def fs_type(path):
    """statfs's f_type of the filesystem path is on, or None."""
    buf = ctypes.create_string_buffer(256)    # struct statfs, with room to spare
    try:
        if _lib().statfs(os.fsencode(path), buf) != 0:
            return None
    except (OSError, AttributeError):
        return None
    return ctypes.c_long.from_buffer(buf).value & 0xFFFFFFFF


class FolderWatch:
    """A watch on one folder. `first` is the folder's os.stat taken just
    after the watch began: every change after it is in take()'s names."""

    def __init__(self, fd, folder):
        self.fd = fd
        self.folder = folder
        self.first = os.stat(folder)

    def take(self):
        """The names changed since the last take() (or since `first`), or
        None when they cannot be known (the watch is then over)."""
        if self.fd is None:
            return None
        names = set()
        while True:
            try:
                data = os.read(self.fd, READ_SIZE)
            except BlockingIOError:
                return names
            except OSError:
                self.close()
                return None
            pos = 0
            while pos + EVENT.size <= len(data):
                _, mask, _, size = EVENT.unpack_from(data, pos)
                pos += EVENT.size
                if mask & THE_END:
                    self.close()
                    return None
                name = data[pos:pos + size].split(b"\0", 1)[0]
                pos += size
                if name:
                    names.add(os.fsdecode(name))

    def pending(self):
        """Whether take() has something to say."""
        if self.fd is None:
            return True
        return bool(select.select([self.fd], [], [], 0)[0])

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def open_watch(folder):
    """A FolderWatch on folder, or None where the kernel's word would not
    be the whole truth or there can be no watch."""
    kind = fs_type(folder)
    if kind is None or kind in REMOTE:
        return None
    try:
        lib = _lib()
        fd = lib.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    except (OSError, AttributeError):
        return None
    if fd < 0:
        return None
    if lib.inotify_add_watch(fd, os.fsencode(folder), WATCHED) < 0:
        os.close(fd)
        return None
    try:
        return FolderWatch(fd, folder)
    except OSError:
        os.close(fd)
        return None

