"""A call's end: what one run of answer left (answer_run.Run), filed. Its
test.msg goes to messages/ as the call's message, beside its log and
answer's record; a blocked call is a line in the calls log. What follows
runs beside the next ring wait (follow_up.py): the message's row and sound
file, the inbox page, the owner's command, the end of the call's log and
its summary line."""

import os

from .call_log import CALLER_NOTE, END_MARK, FORMAT_NOTE, INCOMPLETE_MARK, REASON_NOTE, CallLog, note
from .files import NotAFile
from .length import message_seconds, seconds_shown
from .message_facts import call_facts
from .message_file import holds_voice
from .message_parts import REPORT, stem_time
from .output import say, warn
from .record import CallRecord
from .screening import BLOCKED, SCREENED, note_turned_away
from .statuses import EXIT_BLOCKED, EXIT_CHALLENGED, EXIT_INCOMPLETE, EXIT_MODEM_GONE, describe_status
from .stop import ANSWER_CLOSE, GAVE_UP, HUNG_UP

LENGTH = "\0length\0"   # where a call's line gets its message's length, once it is known


class Filer:
    def __init__(self, args, spool, sound, hook, follow_up):
        self.args = args
        self.spool = spool
        self.sound = sound
        self.hook = hook
        self.follow_up = follow_up
        self.unfiled_record = None  # the record of the call whose test.msg is not filed yet

    def keep(self, run):
        """Files away what one call left: test.msg, its log, its WAV; what
        happened in it is answer's record (None: answer left none)."""
        facts = run.record or CallRecord()
        if run.record is not None and not run.record.complete and isinstance(run.status, int) and run.status >= 0:
            self.spool.end_record(run.stem, run.status)
            facts.status = run.status
        self.note_call(run, facts)
        summary = "call at %s from %s" % (stem_time(run.stem), facts.caller())
        if facts.blocked or (run.record is None and run.status == EXIT_BLOCKED):
            self.keep_turned_away(run.stem, run.log, facts, summary, BLOCKED)
            return
        if facts.challenge == "no key" or (run.record is None and run.status == EXIT_CHALLENGED):
            self.keep_turned_away(run.stem, run.log, facts, summary, SCREENED)
            return
        # A write that failed shows in the exit status only when nothing
        # else ended the call; with a lost modem (3) or a stop the record
        # tells it.
        incomplete = run.status == EXIT_INCOMPLETE or facts.kept == "incomplete"
        filed, nbytes, what = self.keep_recording(run, facts, incomplete)
        summary += what + self.how_it_ended(run, incomplete)
        self.follow_up.run(lambda: self.finish_call(run.stem, run.log, facts, nbytes, summary, filed))

    def note_call(self, run, facts):
        """The call's end in its log, for people: how answer ended, who
        called, the format, a stop, the key."""
        log = run.log
        note(log, ("the call ended with %s; answer waits for the next" if run.went_on else "answer exited with %s")
             % describe_status(run.status))
        if run.record is None:
            note(log, "answer left no record of the call (it was killed?): its caller and its end are unknown")
        elif not run.record.complete:
            note(log, "answer's record of the call stops before its end (answer was killed?): how the "
                      "recording ended is unknown")
        note(log, "%s%s" % (CALLER_NOTE, facts.caller()))
        if run.record is not None:
            note(log, "%s%s" % (FORMAT_NOTE, facts.format or "none given"))
            if not facts.format_known:
                self.unknown_format(run.stem, log, facts)
        if run.stopped is not None:
            note(log, "answerd was stopped (signal %d) during this call and stopped answer" % run.stopped)
        if run.line_end == HUNG_UP:
            note(log, "answer hung up the line after it was told to stop")
        elif run.line_end == GAVE_UP:
            note(log, "answer gave up before the line was hung up (its hang-up outlasted its %g s bound)"
                 % ANSWER_CLOSE)
        if facts.code is not None:
            key = facts.key()
            note(log, "recording stopped by code %d%s" % (facts.code, ", caller pressed %s" % key if key else ""))

    def unknown_format(self, stem, log, facts):
        """A record whose voice format is none of the table's: an answer newer
        than this answerd, or not answerd's own. The message is kept; its
        sound file is asked for in that format, its length is answer's."""
        what = ("names the voice format %s, which answerd does not know" % facts.format if facts.format
                else "names no voice format")
        text = "answer's record of the call at %s %s: its length is answer's, its sound file as the converter " \
               "makes it" % (stem_time(stem), what)
        note(log, text)
        warn("warning: " + text)

    def keep_recording(self, run, facts, incomplete):
        """Files test.msg as the call's message. Returns (filed, its voice
        data bytes, what became of it for the summary line)."""
        stem, log = run.stem, run.log
        try:
            found = self.spool.take_test_msg()
        except NotAFile as e:
            where = self.spool.move_odd("test.msg is %s, not a message" % e, log, loud=False)
            return False, 0, (": test.msg was %s, moved to %s" % (e, where) if where
                              else ": test.msg is %s, left in %s" % (e, self.spool.dir))
        if found is None:
            note(log, "no recording in this call")
            return False, 0, ": no recording"
        fd, st, total, nbytes = found
        try:
            if not holds_voice(fd, total):
                os.unlink(self.spool.test_msg)
                note(log, "the recording is empty (%d bytes); nothing kept" % total)
                return False, 0, ": empty recording"
            if incomplete:
                note(log, "%s: answer could not write all of it (%s); what it wrote is kept"
                     % (INCOMPLETE_MARK, describe_status(run.status)))
            note(log, "%s%s" % (REASON_NOTE, facts.reason()))
            if not self.file_message(stem, log, total, nbytes, facts=facts):
                self.unfiled_record = facts
                return False, nbytes, ": the message could not be filed; it stays in %s" % self.spool.test_msg
            # Its length is its sound file's, made meanwhile: the line is
            # finished once the message is settled.
            key = facts.key()
            return True, nbytes, ": %s s message%s, %s.msg" % (LENGTH, " (key %s)" % key if key else "", stem)
        finally:
            os.close(fd)

    def how_it_ended(self, run, incomplete):
        """The end of the summary line: an incomplete message, a call cut short."""
        text = " (incomplete: answer could not write the whole message)" if incomplete else ""
        line = {HUNG_UP: "; the line was hung up", GAVE_UP: "; answer gave up before hanging up"}.get(
            run.line_end, "")
        if run.stopped is not None:
            text += " (cut short: answerd was stopped%s)" % line
        elif run.cut:
            text += " (cut short: the call lasted longer than %g s%s)" % (self.args.call_limit, line)
        elif run.status == EXIT_MODEM_GONE:
            text += " (the modem went away during the call)"
        return text

    def finish_call(self, stem, log, facts, nbytes, summary, filed):
        """The end of a call, once its message is settled: the owner's
        command, the end of its log, its summary line."""
        if filed:
            self.hook.run(stem, log, facts, nbytes)
            secs = message_seconds(self.spool.messages, stem, nbytes, facts.format, facts.seconds)
            summary = summary.replace(LENGTH, seconds_shown(secs), 1)
        note(log, END_MARK)
        self.spool.hold(log)
        say(summary)

    def keep_turned_away(self, stem, log, facts, summary, kind):
        """A call turned away, one a list blocked (kind BLOCKED) or one that
        pressed no key after the challenge (SCREENED): answer made no
        recording (test.msg, if any, is not this call's), so there is only
        its line in the calls log."""
        if kind == BLOCKED:
            note(log, "the caller is on the block list: no greeting, no recording")
            said = "blocked"
        else:
            note(log, "the caller pressed no key after the challenge: no recording")
            said = "screened (no key after the challenge)"
        try:
            note_turned_away(self.spool.messages, stem_time(stem), kind, facts.caller(), stem + ".log")
        except OSError as e:
            self.spool.no_room(e, "cannot add the %s call to the calls log" % kind)

        def finish():   # after the messages before it, as every call's end
            note(log, END_MARK)
            self.spool.hold(log)
            self.spool.update_index()
            say(summary + ": " + said)
        self.follow_up.run(finish)

    def file_message(self, stem, log, total, nbytes, quiet=False, facts=None):
        """Moves test.msg to messages/STEM.msg; then, beside the next ring
        wait, lists it and makes its sound file. False when it could not be
        moved. `facts`: the call's record (None: the one kept beside its log,
        or what its log says)."""
        if facts is None:
            facts = self.facts_of(stem)
        if not self.spool.move_in(stem, log, total, nbytes, quiet, facts.format, facts.seconds):
            return False
        self.follow_up.run(lambda: self.settle(stem, log, facts.format))
        return True

    def settle(self, stem, log, format_name):
        """A message just filed: its row, the page, its sound file (which
        puts its player in its row), the page again."""
        self.spool.file_row(stem)
        self.spool.update_index()  # listed now, while the sound file is made
        self.sound.convert(stem, log, format_name=format_name)
        self.spool.update_index()  # and with its player, before anyone is told of it

    def facts_of(self, stem):
        """What the record (or the log) of an earlier call says about it."""
        return call_facts(self.spool.messages, stem)[0] or CallRecord()

    def settle_unfiled(self):
        """Files a test.msg that could not be filed after its call, under
        that call's name; quietly while it still cannot be."""
        spool = self.spool
        try:
            found = spool.take_test_msg()
        except NotAFile as e:
            spool.move_odd("%s is %s, not a message" % (spool.test_msg, e))
            found = None
        if found is None:
            spool.unfiled = None
            return
        fd, st, total, nbytes = found
        try:
            stem, log = self.unfiled_stem(st)
            facts = self.unfiled_record
            filed = self.file_message(stem, log, total, nbytes, quiet=True, facts=facts)
            if filed:
                self.unfiled_record = None

            def finish():
                if filed:
                    say("kept a message that could not be filed at first: %s.msg" % stem)
                    self.hook.run(stem, log, facts or self.facts_of(stem), nbytes)
                spool.hold(log)
            self.follow_up.run(finish)
        finally:
            os.close(fd)

    def unfiled_stem(self, st):
        """(stem, log) for the message that could not be filed: its call's,
        or, when that name was taken meanwhile, a name of its own, once,
        where the call's record goes with it."""
        spool = self.spool
        stem = spool.unfiled
        if not os.path.lexists(os.path.join(spool.messages, stem + ".msg")):
            log = spool.open_log(stem)
            return stem, (CallLog(log.path, None) if log.nowhere else log)   # nowhere: its log could never be made
        stem, log = spool.reserve(st.st_mtime)
        note(log, "the message of the call at %s, which could not be filed then" % stem_time(spool.unfiled))
        note(log, END_MARK)
        try:
            os.rename(os.path.join(spool.messages, spool.unfiled + REPORT), os.path.join(spool.messages, stem + REPORT))
        except OSError:
            pass   # none was kept
        return stem, log
