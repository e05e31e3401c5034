"""The password file: one line, the Argon2 hash of the owner's password,
made by answer-inbox --hash-password (lines starting with # are comments).

It is the owner's secret's stand-in, so it is refused when other users of
the machine could read it or change it: it belongs to root and the group
the server runs in (0640 root:answerd with the package's service).

The server looks at the file's inode, size and times at most once every
CHECK_SECONDS while it is asked for pages, and reads it again when they
changed: a new password takes effect within seconds, without a restart.
"""

import errno
import os
import stat
import threading
import time

import argon2

CHECK_SECONDS = 1.0
MODE = 0o640            # what --hash-password makes its output
LIMIT = 65536           # the most of the file that is read
# An open that fails for want of descriptors or memory says nothing about
# the file: what was read before stays in force.
PASSING = {errno.EMFILE, errno.ENFILE, errno.ENOMEM, errno.EINTR}


class PasswordFileError(Exception):
    """The password file cannot be used; the text, one line, says why and
    what to do."""


class Passing(Exception):
    """The file could not be looked at just now, for want of resources."""


def unsafe_mode(st, path):
    """Why a file of this stat must not hold the hash, or None."""
    if st.st_mode & (stat.S_IROTH | stat.S_IWOTH):
        return ("%s can be %s by every user of this machine: make it 0640 (chmod 640 %s; "
                "with the package's service, chown root:answerd %s)"
                % (path, "read" if st.st_mode & stat.S_IROTH else "changed", path, path))
    return None


def read_password_file(path):
    """The stored hash: the file's first line that is not empty or a
    comment. Raises PasswordFileError, and Passing."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in PASSING:
            raise Passing(e.strerror) from None
        raise PasswordFileError("%s: %s" % (path, e.strerror)) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise PasswordFileError("%s is not a plain file" % path)
        why = unsafe_mode(st, path)
        if why:
            raise PasswordFileError(why)
        try:
            text = os.read(fd, LIMIT).decode("utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise PasswordFileError("%s: %s" % (path, getattr(e, "strerror", None) or e)) from None
    finally:
        os.close(fd)
    lines = [l.strip() for l in text.splitlines()]
    lines = [l for l in lines if l and not l.startswith("#")]
    if not lines or not lines[0].startswith("$argon2"):
        raise PasswordFileError("%s holds no password hash; make one with answer-inbox --hash-password" % path)
    try:
        argon2.extract_parameters(lines[0])
    except (argon2.exceptions.InvalidHash, ValueError):
        raise PasswordFileError("%s: the hash is not one answer-inbox --hash-password made" % path) from None
    return lines[0]


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError as e:
        return ("missing", e.errno)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_mode, st.st_uid, st.st_gid)


class PasswordWatch:
    """The hash in force, read again when the file has changed. current()
    is (hash, generation): the generation counts the changes taken, so that
    what was made under an earlier hash can be told apart; the hash is None
    while the file cannot be used (nobody gets in then)."""

    def __init__(self, path, log, clock=time.monotonic):
        self.path = path
        self.log = log
        self.clock = clock
        self.lock = threading.Lock()
        self.stamp = _stamp(path)
        self.hash = read_password_file(path)   # at the start, every error is the caller's to say
        self.generation = 0
        self.checked = clock()

    def current(self):
        with self.lock:
            now = self.clock()
            if now - self.checked >= CHECK_SECONDS:
                self.checked = now
                self._look()
            return self.hash, self.generation

    def _look(self):
        stamp = _stamp(self.path)
        if stamp == self.stamp:
            return
        try:
            new = read_password_file(self.path)
        except Passing:
            return   # looked at again next time
        except PasswordFileError as e:
            self.stamp = stamp
            if self.hash is not None:
                self.log("%s; nobody is let in until it is mended" % e)
            self.hash, self.generation = None, self.generation + 1
            return
        self.stamp = stamp
        if new != self.hash:
            self.hash, self.generation = new, self.generation + 1
            self.log("the password file %s has a new password: it is in force, every session made before has ended"
                     % self.path)
