"""The sound files: each message's NAME.wav, made by answer-convert."""

import errno
import os
import shutil
import tempfile

from . import bounded
from .call_log import SOUND_DONE, SOUND_LATER, SOUND_NONE, note
from .files import NO_ROOM, is_regular
from .formats import DEFAULT
from .message_facts import message_format
from .message_parts import CONVERT_TEMPORARY
from .output import warn

CONVERTER = "answer-convert"
CONVERTER_OUTPUT = 4096   # what a failure report keeps of the converter's output


class Sound:
    """Makes the sound files of the messages in spool.messages. A stem
    whose file could not be made for want of room, or because answerd was
    stopped, is in `later`: tried again after the next call, or at the next
    start."""

    def __init__(self, converter, spool, stop):
        self.converter = converter
        self.spool = spool
        self.stop = stop
        self.messages = spool.messages
        self.later = set()

    def convert(self, stem, log, again=False, format_name=None):
        """Makes STEM.wav. The converter writes into a private directory in
        messages/ (its own temporary files too), and the result is linked
        into place, so nothing there is replaced or followed. A stop signal
        stops it at once; that and a full disk leave the sound file to
        follow; `again` is a retry of one, which the log has already been
        told about. `format_name` is the message's voice format; without
        it, the one its record gives (a late conversion)."""
        msg = os.path.join(self.messages, stem + ".msg")
        wav = os.path.join(self.messages, stem + ".wav")
        self.later.discard(stem)
        if not self.converter:
            note(log, "%s: %s not found" % (SOUND_NONE, CONVERTER))
            return
        if not is_regular(msg) or os.path.lexists(wav):
            return
        size = os.lstat(msg).st_size
        if self.stop.signal is not None:
            return self.convert_later(stem, log, "answerd was stopped", again)
        try:
            work = tempfile.mkdtemp(prefix=CONVERT_TEMPORARY, dir=self.messages)
        except OSError as e:
            if self.spool.no_room(e, "no sound file for %s.msg yet" % stem):
                return self.convert_later(stem, log, e.strerror, again)
            return note(log, "%s (%s); the message stays as %s.msg" % (SOUND_NONE, e.strerror, stem))
        try:
            out = os.path.join(work, stem + ".wav")
            if format_name is None:
                format_name = message_format(self.messages, stem)
            status, output = self.run_converter(msg, out, work, size, format_name)
            if status == 0 and is_regular(out):
                try:
                    os.link(out, wav)
                except FileExistsError:
                    why = "%s.wav is already there" % stem
                except OSError as e:
                    if self.spool.no_room(e, "no sound file for %s.msg yet" % stem):
                        return self.convert_later(stem, log, e.strerror, again)
                    why = e.strerror
                else:
                    self.spool.file_row(stem, retry=False)   # its row gets its player
                    return note(log, "%s%s.wav" % (SOUND_DONE, stem))
            elif status == bounded.STOPPED:
                return self.convert_later(stem, log, "answerd was stopped during the conversion", again)
            elif isinstance(status, str):
                why = status
            else:
                why = "%s exited with status %d: %s" % (self.converter, status, output)
                if self.lacks_room(output, size):
                    self.spool.no_room(OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)),
                                       "no sound file for %s.msg yet" % stem)
                    return self.convert_later(stem, log, output, again)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        note(log, "%s (%s); the message stays as %s.msg" % (SOUND_NONE, why, stem))
        warn("no sound file for %s.msg: %s" % (stem, why))

    def convert_later(self, stem, log, why, again=False):
        self.later.add(stem)
        if not again:
            note(log, "%s (%s)" % (SOUND_LATER, why))

    def lacks_room(self, output, size):
        """Whether a failed conversion failed for want of room: it said so,
        or there is less room than the sound file needs (4 bytes a
        stored byte, at most)."""
        if any(os.strerror(e) in output for e in NO_ROOM):
            return True
        try:
            vfs = os.statvfs(self.messages)
        except OSError:
            return False
        return vfs.f_bavail * vfs.f_frsize < 4 * size + 65536

    @staticmethod
    def format_option(format_name):
        """--format for the converter; none for the Rockwell format, whose
        conversion stays the command it always was, nor for a record that
        names no format (the converter's own default then)."""
        return [] if format_name in (DEFAULT, "") else ["--format", format_name]

    def run_converter(self, msg, out, work, size, format_name):
        """Runs the converter, bounded in time (a minute and a second per
        10 KB, far above what it needs) and stopped by a stop signal.
        Returns (exit status, or a reason in words, or bounded.STOPPED; its
        output)."""
        limit = 60.0 + size / 10000.0
        env = dict(os.environ, TMPDIR=work)
        argv = [self.converter, "to-wav"] + self.format_option(format_name) + [msg, out]
        try:
            run = bounded.run_bounded(self.stop, argv, limit, CONVERTER_OUTPUT, cwd=work, env=env)
        except OSError as e:
            return "cannot run %s: %s" % (self.converter, e.strerror), ""
        if run.why == bounded.STOPPED:
            return bounded.STOPPED, ""
        if run.why == bounded.LATE:
            return "%s took longer than %g s" % (self.converter, limit), ""
        return run.status, run.output.decode("utf-8", "replace").strip()
