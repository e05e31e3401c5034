"""answer's record of a call (answer --report FILE), the one place answerd
learns what happened in it: who called, the caller's key, why the recording
ended, the voice format. man answer lists the record's keys. answer writes it
to DIR/.answerd-report; once the call is over answerd moves it beside the
call's log as messages/NAME.report, where it stays as answer wrote it (to a
record answer could not end, answerd appends the run's exit status): the
facts of the message's index row, its sound file and its copies by phone
are read from there. The console trace in the log is for people.

A record is read by its keys' names: a key not known here is passed over, a
key missing or empty leaves its fact unknown. answer writes the record as
its facts become known, each time whole; one written on the way
(complete=no) is what a run killed outright leaves: the format and the
caller, without the end."""

import os

from .files import UMASK, NotAFile, not_own, open_regular, remove_quietly
from .formats import DEFAULT, FORMATS
from .statuses import EXIT_INCOMPLETE

REPORT_NAME = ".answerd-report"   # in DIR, where answer runs; its temporary files start so too
REPORT_MAX = 1 << 16              # a record is a few hundred bytes; more is not answer's


def _number(text, kind):
    try:
        return kind(text)
    except (TypeError, ValueError):
        return None


class CallRecord:
    """The facts answerd uses, from a record's fields (a dict); with none,
    a call whose record is missing (answer was killed outright, or an old
    answerd's message): the caller unknown, the recording stopped, the
    format the Rockwell one, what every message was before the formats.

    `format` is the record's as it stands; `format_known` says whether it is
    one of the table's (one that is not cannot be converted or measured
    here: answerd warns, and takes the length answer gave)."""

    def __init__(self, fields=None):
        f = fields or {}
        self.found = fields is not None
        self.number = f.get("caller_number") or "unknown"
        self.name = f.get("caller_name", "")
        self.code = _number(f.get("stop_code"), int)
        self.status = _number(f.get("status"), int)
        self._key = f.get("key", "")
        self._reason = f.get("reason") or "stopped"
        self.kept = f.get("message_kept", "")
        self.format = f.get("format", "") if fields is not None else DEFAULT
        self.seconds = _number(f.get("message_seconds"), float)   # answer's count of the voice data
        self.blocked = f.get("blocked", "")   # the block list's entry that matched; "": not blocked
        self.challenge = f.get("challenge", "")   # "passed", "no key"; "": not challenged
        self.remote_greeting = f.get("remote_greeting", "")   # a first greeting kept by phone, its file
        full = f.get("remote_full_wrong_codes", "")
        self.full_wrong = int(full) if full.isdigit() else 0   # wrong codes of the code's length
        # The run's end is in it (a record without the key is an earlier
        # answer's, which wrote only the end).
        self.complete = f.get("complete", "yes") != "no"

    @property
    def format_known(self):
        return self.format in FORMATS

    @property
    def incomplete(self):
        """answer could not write the whole message (a write failed)."""
        return self.kept == "incomplete" or self.status == EXIT_INCOMPLETE

    def caller(self):
        return "%s %s" % (self.number, self.name) if self.name else self.number

    def key(self):
        """The caller's key that ended the recording, or ""."""
        return self._key

    def reason(self):
        """Why the recording ended, in the owner's words."""
        return self._reason


def from_notes(caller, reason, format_name=DEFAULT, number=None, name=None, incomplete=False):
    """What an older answerd noted of a call in its log, for a message
    without its record: the caller as one text, or (a log since the notes
    kept them apart) its number and name; the reason, the voice format,
    whether the message is incomplete."""
    fields = {"caller_number": caller or "unknown", "reason": reason or "stopped", "format": format_name,
              "message_kept": "incomplete" if incomplete else ""}
    if number is not None:
        fields.update(caller_number=number, caller_name=name or "")
    record = CallRecord(fields)
    record.found = False
    return record


def _parse(fd):
    try:
        text = os.pread(fd, REPORT_MAX, 0)
    except OSError:
        return None
    fields = {}
    for line in text.decode("utf-8", "replace").split("\n"):
        key, eq, value = line.partition("=")
        if eq:
            fields[key] = value
    return CallRecord(fields)


def read_record(path):
    """The record at path, or None when there is none (or what is there is
    no regular file, or cannot be read). Never follows a link, never reads
    more than REPORT_MAX."""
    try:
        fd, _ = open_regular(path)
    except (FileNotFoundError, NotAFile):
        return None
    try:
        return _parse(fd)
    finally:
        os.close(fd)


def file_record(path, dest):
    """Moves answer's record from path to dest (messages/NAME.report) as it
    stands, by a rename (all or nothing, and it needs no room), readable as
    the call's log is (answer writes it for its user alone); returns it
    read, None when there is none. What is at path that is not a regular
    file of answerd's own (a link, a FIFO, another user's file) is not
    answer's record: it is removed, never moved or followed. A record that
    cannot be moved is read and removed."""
    try:
        fd, st = open_regular(path)
    except FileNotFoundError:
        return None
    except NotAFile:
        remove_quietly(path)
        return None
    try:
        if not_own(st):
            remove_quietly(path)
            return None
        try:
            os.rename(path, dest)
            os.fchmod(fd, 0o666 & ~UMASK)
        except OSError:
            remove_quietly(path)
        return _parse(fd)
    finally:
        os.close(fd)
