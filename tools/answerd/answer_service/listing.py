"""The messages in messages/ as the owner sees them: in order, newest
first, each with its length, caller and why its recording ended; for
--list and the inbox page."""

import os
import re
import sys
import time

from .call_log import LogFacts
from .files import NotAFile, is_regular, open_regular
from .length import message_seconds, seconds_shown
from .message_file import scan_message
from .output import put, shown, text, warn
from .remote_lock import lock_line
from .screening import Blocked

STEM_TIME = "%Y-%m-%dT%H-%M-%S"
NAME_RE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)(?:-(\d+))?\.msg$")


def stem_order(stem):
    """Sorts stems by time, then by their -N suffix."""
    m = NAME_RE.match(stem + ".msg")
    return (m.group(1), int(m.group(2) or 1)) if m else ("", 0)


def stem_time(stem):
    return stem[:10] + " " + stem[11:19].replace("-", ":")


class Message:
    def __init__(self, folder, name):
        self.name = name
        self.path = os.path.join(folder, name)
        self.stem = name[:-len(".msg")]
        fd, st = open_regular(self.path)
        try:
            _, self.nbytes = scan_message(fd)
        finally:
            os.close(fd)
        m = NAME_RE.match(name)
        when = None
        if m:
            try:
                when = time.strptime(m.group(1), STEM_TIME)
            except ValueError:
                pass  # looks like one of ours but is no date
        if when:
            self.order = (time.strftime("%Y-%m-%d %H:%M:%S", when), int(m.group(2) or 1), name)
        else:
            # Put there by hand: its modification time is the best guess.
            self.order = (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(st.st_mtime)), 0, name)
        self.when = self.order[0]
        facts = LogFacts(os.path.join(folder, self.stem + ".log"))
        self.call = facts.call if facts.found else None
        self.incomplete = facts.incomplete
        self.wav = self.stem + ".wav" if is_regular(os.path.join(folder, self.stem + ".wav")) else None
        self.format = facts.format
        self.seconds = message_seconds(folder, self.stem, self.nbytes, self.format)
        self.log = self.stem + ".log" if facts.found else None


def read_messages(folder):
    """(the messages in folder, newest first; [(name, what it is)] for each
    .msg that is not a regular file, left out)."""
    found, odd = [], []
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return found, odd
    for name in names:
        if not name.endswith(".msg") or name.startswith("."):
            continue
        try:
            found.append(Message(folder, name))
        except NotAFile as e:
            odd.append((name, str(e)))
        except (OSError, ValueError):
            continue  # vanished meanwhile: not listed this time
    found.sort(key=lambda m: m.order, reverse=True)
    return found, odd


def say_odd(folder, odd):
    for name, what in odd:
        warn("%s is %s, not a message; left where it is, not listed"
             % (shown(os.path.join(folder, name)), what))


def list_messages(folder, out=sys.stdout):
    """--list: from the index, brought up to the files first (from the files
    alone when the index cannot be used)."""
    from .index import Index, IndexUnavailable, rows_from_files
    rows = odd = None
    if os.path.isdir(folder):
        try:
            db = Index(folder, warn)
            try:
                db.sync()
                rows, odd = db.rows(), db.odd
            finally:
                db.close()
        except IndexUnavailable as e:
            warn("%s; listed from the files" % e)
    if rows is None:
        rows, odd = rows_from_files(folder), read_messages(folder)[1]
    say_odd(folder, odd)
    held = lock_line(os.path.dirname(folder))
    if held and not put(out, "%s\n\n" % held):
        return
    for r in rows:
        if not put(out, "%s  %6s s  %-20s  %-16s  %s\n"
                   % (r.at, seconds_shown(r.seconds), text(r.caller() or "-"), text(r.reason or "-"), shown(r.name))):
            return   # its reader has gone (| head)
    blocked = Blocked(folder)
    if blocked.count:
        # Apart from the messages: a blocked call left none.
        put(out, "\n%d blocked call%s%s\n" % (blocked.count, "" if blocked.count == 1 else "s",
                                             ", the last:" if blocked.count > 1 else ":"))
        for when, caller, log in blocked.last:
            if not put(out, "%s  %-20s  %s\n" % (when, text(caller), shown(log))):
                return
