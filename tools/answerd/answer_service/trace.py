"""What a call's console trace says: who called and how the recording
ended, read from answer's lines."""

import re

from . import events

RING_RE = re.compile(rb"^Got ring type (\d+)\r?$", re.M)
KEY_RE = re.compile(rb"^User pressed: (.)\r?$", re.M)
CODE_RE = re.compile(rb"^Stopped recording because we got a: (-?\d+)\r?$", re.M)
CALLER_RE = re.compile(rb"^Caller: (\S+)(?: (.*?))?\r?$")
LIMIT_RE = re.compile(rb"^Stopped recording at the length limit of (\d+) s\r?$")


def parse_trace(trace):
    """What the console trace says about how the recording ended."""
    key = KEY_RE.findall(trace)
    code = CODE_RE.findall(trace)
    return (key[-1].decode("latin-1") if key else None, int(code[-1]) if code else None)


class CallFacts:
    """Who called and how the recording ended, read from the lines of a
    call's console trace: answer prints "Caller: NUMBER [NAME]" (with
    --caller-id; NUMBER is "private" or "unknown" when the line gives none)
    and one "Stopped recording ..." line when the modem or the length limit
    ended the recording. Without either, the recording was stopped (a
    signal, the call limit, the modem gone)."""

    def __init__(self):
        self.number = "unknown"
        self.name = ""
        self.code = None
        self.limit = None

    def take(self, line):
        m = CALLER_RE.match(line)
        if m:
            self.number = m.group(1).decode("latin-1")
            self.name = (m.group(2) or b"").decode("latin-1")
            return
        m = CODE_RE.match(line)
        if m:
            self.code = int(m.group(1))
            return
        m = LIMIT_RE.match(line)
        if m:
            self.limit = int(m.group(1))

    @classmethod
    def of_trace(cls, trace):
        facts = cls()
        for line in trace.splitlines():
            facts.take(line)
        return facts

    def caller(self):
        return "%s %s" % (self.number, self.name) if self.name else self.number

    def key(self):
        """The caller's touch-tone key that ended the recording, or ""."""
        return events.key_of(self.code)

    def reason(self):
        """Why the recording ended, in words."""
        return events.reason_of(self.code, self.limit)
