"""answer's record of a call (answer --report FILE), the one place answerd
learns what happened in it: who called, the caller's key, why the recording
ended. man answer lists the record's keys; the console trace is kept in the
call's log for people and never read for facts."""

import os

from .files import NotAFile, open_regular
from .formats import DEFAULT, FORMATS

REPORT_NAME = ".answerd-report"   # in DIR, where answer runs; its temporary files start so too
REPORT_MAX = 1 << 16              # a record is a few hundred bytes; more is not answer's


class CallRecord:
    """The facts answerd uses, from a record's fields (a dict); with none,
    a call whose record is missing (answer was killed outright): the
    caller unknown, the recording stopped, the format the Rockwell one (a
    format answerd does not know is taken so too: its converter would not
    know it either)."""

    def __init__(self, fields=None):
        f = fields or {}
        self.found = fields is not None
        self.number = f.get("caller_number") or "unknown"
        self.name = f.get("caller_name", "")
        code = f.get("stop_code", "")
        self.code = int(code) if code.lstrip("-").isdigit() else None
        self._key = f.get("key", "")
        self._reason = f.get("reason") or "stopped"
        self.kept = f.get("message_kept", "")
        given = f.get("format", "")
        self.format = given if given in FORMATS else DEFAULT
        self.blocked = f.get("blocked", "")   # the block list's entry that matched; "": not blocked
        full = f.get("remote_full_wrong_codes", "")
        self.full_wrong = int(full) if full.isdigit() else 0   # wrong codes of the code's length

    def caller(self):
        return "%s %s" % (self.number, self.name) if self.name else self.number

    def key(self):
        """The caller's key that ended the recording, or ""."""
        return self._key

    def reason(self):
        """Why the recording ended, in the owner's words."""
        return self._reason


def from_notes(caller, reason, format_name=DEFAULT, number=None, name=None):
    """What answerd noted of a call in its log, for a call whose record is
    gone: the caller as one text, or (a log since the notes kept them apart)
    its number and name; the reason, the voice format."""
    fields = {"caller_number": caller or "unknown", "reason": reason or "stopped", "format": format_name}
    if number is not None:
        fields.update(caller_number=number, caller_name=name or "")
    record = CallRecord(fields)
    record.found = False
    return record


def read_record(path):
    """The record at path, or None when there is none (or what is there is
    no regular file). Never follows a link, never reads more than
    REPORT_MAX."""
    try:
        fd, _ = open_regular(path)
    except (FileNotFoundError, NotAFile):
        return None
    try:
        text = os.read(fd, REPORT_MAX)
    except OSError:
        return None
    finally:
        os.close(fd)
    fields = {}
    for line in text.decode("utf-8", "replace").split("\n"):
        key, eq, value = line.partition("=")
        if eq:
            fields[key] = value
    return CallRecord(fields)
