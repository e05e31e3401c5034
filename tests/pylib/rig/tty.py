"""Pseudo-terminals and terminal settings, read without side effects."""

import fcntl
import os
import pty
import select
import termios

TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)
TIOCVHANGUP = 0x5437


def raw_pty():
    """A pty pair (master, slave) with the slave raw, as a modem's port would be."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[0] = attrs[1] = attrs[3] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def tty_settings(path_or_fd):
    """termios of a tty as a comparable list (opened without side effects)."""
    if isinstance(path_or_fd, int):
        return termios.tcgetattr(path_or_fd)
    fd = os.open(path_or_fd, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def lock_free(path):
    """True when the tty can be opened and flock'ed exclusively right now."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def drain(fd, settle=0.2):
    """Everything readable on fd until settle seconds of quiet."""
    out = bytearray()
    while True:
        r, _, _ = select.select([fd], [], [], settle)
        if not r:
            return bytes(out)
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return bytes(out)
        if not chunk:
            return bytes(out)
        out += chunk
