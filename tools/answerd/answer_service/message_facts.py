"""One message as its files tell it: NAME.msg (its voice data), answer's
record of its call (NAME.report: the caller, the key, why the recording
ended, the voice format), whether its sound file and log are there, and its
length. The index's rows are made from here; so are the sound file and the
copies by phone, which need the message's format.

A message filed by an older answerd has no record: what that answerd noted
of the call in its log is read instead, once, when its row is made."""

import os
import time

from .call_log import LogFacts
from .files import NotAFile, is_regular, open_regular
from .formats import DEFAULT
from .length import message_seconds
from .message_file import scan_message
from .message_parts import LOG, NAME_RE, REPORT, STEM_TIME, WAV
from .output import shown, warn
from .record import read_record


def call_facts(folder, stem):
    """(the CallRecord of STEM's call, or None when neither a record nor a
    log is there; whether its log is there)."""
    record = read_record(os.path.join(folder, stem + REPORT))
    if record is not None:
        return record, is_regular(os.path.join(folder, stem + LOG))
    facts = LogFacts(os.path.join(folder, stem + LOG))
    return (facts.call if facts.found else None), facts.found


def message_format(folder, stem):
    """The voice format STEM.msg was recorded in (the Rockwell one for a
    message that says nothing of it)."""
    record, _ = call_facts(folder, stem)
    return record.format if record is not None else DEFAULT


class Message:
    """Reads the message NAME.msg in folder. Raises NotAFile (NAME.msg is
    no regular file) or OSError (it cannot be read, or is gone)."""

    def __init__(self, folder, name):
        self.name = name
        self.path = os.path.join(folder, name)
        self.stem = name[:-len(".msg")]
        fd, st = open_regular(self.path)
        try:
            _, self.nbytes = scan_message(fd)
        finally:
            os.close(fd)
        self.order = _order(name, st)
        self.when = self.order[0]
        self.call, has_log = call_facts(folder, self.stem)
        self.log = self.stem + LOG if has_log else None
        self.incomplete = self.call is not None and self.call.incomplete
        self.format = self.call.format if self.call is not None else DEFAULT
        self.wav = self.stem + WAV if is_regular(os.path.join(folder, self.stem + WAV)) else None
        told = self.call.seconds if self.call is not None else None
        self.seconds = message_seconds(folder, self.stem, self.nbytes, self.format, told)


def _order(name, st):
    """(when, the call's number within its second, name): by the name's
    time; a message put there by hand by its modification time."""
    m = NAME_RE.match(name)
    when = None
    if m:
        try:
            when = time.strptime(m.group(1), STEM_TIME)
        except ValueError:
            pass  # looks like one of ours but is no date
    if when:
        return (time.strftime("%Y-%m-%d %H:%M:%S", when), int(m.group(2) or 1), name)
    return (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(st.st_mtime)), 0, name)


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
