"""Messages by phone held off against guessing across calls: answer counts a
call's wrong codes (its record's remote_full_wrong_codes: only those of as
many digits as the code, so a caller's stray key or two is none), and
answerd keeps the times of the calls that had one in DIR/.answerd-remote-lock.
After LOCK_CALLS such calls within LOCK_WINDOW seconds it gives answer no
code for LOCK_SECONDS: callers hear the greeting and the beep as in a call
without messages by phone, nothing telling them a code was tried. The
owner sees it in --list and the inbox, and may lift it there (or by
removing the file).

The file is a few lines, "call TIME" for each call with a wrong code in the
window and "locked TIME" for the end of a lock, times in seconds since the
epoch. It is answerd's own, written whole by a rename; what cannot be read
(missing, planted, garbage) counts as no call and no lock."""

import os
import time

from .files import NotAFile, open_regular
from .output import say, warn

LOCK_NAME = ".answerd-remote-lock"
LOCK_CALLS = 3          # calls with a wrong code ...
LOCK_WINDOW = 3600      # ... within this many seconds ...
LOCK_SECONDS = 3600     # ... give answer no code for this many
LOCK_MAX = 4096         # the file's bytes that are read


def lock_path(directory):
    return os.path.join(directory, LOCK_NAME)


def read_lock(directory):
    """(times of the calls with a wrong code, the lock's end or 0)."""
    try:
        fd, _ = open_regular(lock_path(directory))
    except (FileNotFoundError, NotAFile, OSError):
        return [], 0
    try:
        text = os.read(fd, LOCK_MAX).decode("ascii", "replace")
    except OSError:
        return [], 0
    finally:
        os.close(fd)
    calls, until = [], 0
    for line in text.splitlines():
        what, _, value = line.partition(" ")
        try:
            number = int(value)
        except ValueError:
            continue
        if what == "call":
            calls.append(number)
        elif what == "locked":
            until = max(until, number)
    return calls, until


def locked_until(directory, now=None):
    """The end of the lock in force (seconds since the epoch), or 0."""
    now = time.time() if now is None else now
    _, until = read_lock(directory)
    return until if until > now else 0


def write_lock(directory, calls, until):
    path = lock_path(directory)
    temporary = path + ".new"
    lines = ["call %d" % t for t in calls] + (["locked %d" % until] if until else [])
    try:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(fd, "".join(line + "\n" for line in lines).encode())
        finally:
            os.close(fd)
        os.rename(temporary, path)
        return True
    except OSError as e:
        warn("cannot write %s: %s; wrong remote codes are not counted across calls" % (path, e.strerror))
        return False


def lift_lock(directory):
    """The owner lifts the lock: the calls counted so far are forgotten."""
    try:
        os.unlink(lock_path(directory))
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def count_call(directory, full_wrong, now=None):
    """After a call whose record counted full_wrong full wrong codes:
    counts it, and locks when it is the LOCK_CALLS-th within LOCK_WINDOW.
    Returns the lock's end when this call began one, else 0."""
    if full_wrong <= 0:
        return 0
    now = int(time.time() if now is None else now)
    calls, until = read_lock(directory)
    calls = [t for t in calls if now - LOCK_WINDOW < t <= now] + [now]
    began = 0
    if until <= now and len(calls) >= LOCK_CALLS:
        until = began = now + LOCK_SECONDS
        calls = []
    write_lock(directory, calls, until if until > now else 0)
    if began:
        say("messages by phone are held off until %s: %d calls with wrong remote codes within %d minutes"
            % (lock_text(began), LOCK_CALLS, LOCK_WINDOW // 60))
    return began


def lock_text(until):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(until))


def lock_line(directory):
    """The owner's line for --list and the inbox, or "" when no lock holds."""
    until = locked_until(directory)
    if not until:
        return ""
    return ("Messages by phone are held off until %s: %d calls within %d minutes keyed wrong remote codes"
            % (lock_text(until), LOCK_CALLS, LOCK_WINDOW // 60))
