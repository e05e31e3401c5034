"""A call's log (NAME.log): answer's console trace, for people, with
answerd's own notes. answerd reads back only the notes of its own work (the
end of the call, the sound file to follow), and, for a message an older
answerd filed without its record (NAME.report), what it noted of the call."""

import os

from .files import UMASK, NotAFile, open_regular
from .formats import DEFAULT
from .output import PROG
from .record import from_notes

# Notes answerd writes into a call's log that it reads back later. A log
# without the end mark belongs to a call that answerd did not see to the end
# (it was killed); "to follow" marks a sound file still to be made.
END_MARK = "call finished"
SOUND_DONE = "sound file "
SOUND_LATER = "sound file to follow"
SOUND_NONE = "no sound file"
# What answerd notes of a call for people, from its record; read back only
# from the log of a message filed without its record (an older answerd's).
INCOMPLETE_MARK = "the message is incomplete"
CALLER_NOTE = "caller: "
REASON_NOTE = "the recording ended: "
FORMAT_NOTE = "voice format: "
# An older answerd's notes of the caller's number and name apart.
NUMBER_NOTE = "caller number: "
NAME_NOTE = "caller name: "

LOG_HOLD = 1 << 20     # log bytes held back while the disk is full
LINE_MAX = 4096        # a longer log line is read in pieces


def note(log, text):
    """One line of answerd's own in the log (none when there is no log)."""
    if log is not None:
        log.write(("%s: %s\n" % (PROG, text)).encode("utf-8", "replace"))


class CallLog:
    """A call's log file. What cannot be written now (the disk is full) is
    held, up to LOG_HOLD bytes, and written when there is room; what goes
    beyond is counted, and the log says how much was lost. With fd None the
    file could not be created yet; it is created, exclusively, once there is
    room. A log that is `nowhere` (an earlier call's log that cannot be
    opened, or is not a regular file) takes notes and drops them."""

    def __init__(self, path, fd, nowhere=False):
        self.path = path
        self.fd = fd
        self.reserved = fd is not None   # the stem's log is ours: its name is taken
        self.nowhere = nowhere
        self.held = bytearray()
        self.lost = 0
        self.error = None                # the last write failure, an OSError

    def write(self, data):
        if self.nowhere:
            return
        if len(self.held) + len(data) <= LOG_HOLD:
            self.held += data
        else:
            self.lost += len(data)
        self.flush()

    def flush(self):
        """True when everything is in the file."""
        try:
            if self.fd is None:
                if not self.held and not self.lost:
                    return True
                self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                  | os.O_CLOEXEC, 0o666 & ~UMASK)
            while self.held:
                del self.held[:os.write(self.fd, self.held)]
            if self.lost:
                self.held += ("%s: %d bytes of this log were lost: the disk was full\n"
                              % (PROG, self.lost)).encode()
                self.lost = 0
                while self.held:
                    del self.held[:os.write(self.fd, self.held)]
        except FileExistsError as e:
            # Its name was taken meanwhile: what is held goes nowhere.
            self.error = e
            self.held.clear()
            self.lost = 0
            return True
        except OSError as e:
            self.error = e
            return False
        return True

    def close(self):
        """True when the log is complete and closed; False when part of it
        is still held (the caller keeps it and flushes it later)."""
        if not self.flush():
            return False
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        return True


class LogFacts:
    """What answerd noted in a call's log, read line by line (a line longer
    than LINE_MAX is read in pieces, and only its first piece counts).
    Only answerd's own notes are read; answer's trace is for people."""

    def __init__(self, path):
        self.caller = self.reason = self.number = self.name = None
        self.ended = self.incomplete = self.sound_later = self.sound_told = False
        self.found = False
        self.format = DEFAULT    # a log from before the formats: the Rockwell set's
        try:
            fd, _ = open_regular(path)
        except (OSError, NotAFile):
            return
        self.found = True
        own = ("%s: " % PROG).encode()
        with os.fdopen(fd, "rb") as f:
            whole_line = True
            while True:
                line = f.readline(LINE_MAX)
                if not line:
                    break
                starts = whole_line
                whole_line = line.endswith(b"\n")
                if starts and line.startswith(own):
                    self.take_note(line[len(own):].rstrip(b"\r\n").decode("utf-8", "replace"))

    @property
    def call(self):
        """Who called, why the recording ended, the voice format and whether
        the message is incomplete, as answerd noted them."""
        return from_notes(self.caller, self.reason, self.format, self.number, self.name, self.incomplete)

    def take_note(self, text):
        if text == END_MARK:
            self.ended = True
        elif text.startswith(INCOMPLETE_MARK):
            self.incomplete = True
        elif text.startswith(SOUND_LATER):
            self.sound_later, self.sound_told = True, True
        elif text.startswith(SOUND_DONE) or text.startswith(SOUND_NONE):
            self.sound_later, self.sound_told = False, True
        elif text.startswith(NUMBER_NOTE):
            self.number = text[len(NUMBER_NOTE):]
        elif text.startswith(NAME_NOTE):
            self.name = text[len(NAME_NOTE):]
        elif text.startswith(CALLER_NOTE):
            self.caller = text[len(CALLER_NOTE):]
        elif text.startswith(REASON_NOTE):
            self.reason = text[len(REASON_NOTE):]
        elif text.startswith(FORMAT_NOTE):
            self.format = text[len(FORMAT_NOTE):]
