"""Serving calls: answer run again and again in DIR, each call's message
filed as it ends, and after a failure a pause that doubles each time."""

import os
import re
import select
import subprocess
import time

from .call_log import (CALLER_NOTE, END_MARK, FORMAT_NOTE, INCOMPLETE_MARK, NAME_NOTE, NUMBER_NOTE, REASON_NOTE,
                       CallLog, LogFacts, note)
from . import children
from .answer_command import answer_options, last_line
from .convert import Sound
from .files import CHUNK, NotAFile, remove_quietly
from .follow_up import FollowUp
from .greetings import Greetings
from .hooks import Hook
from .length import message_seconds, seconds_shown
from .listing import read_messages, say_odd, stem_time
from .message_file import holds_voice
from .output import copy_out, say, warn
from .phone_copies import PhoneCopies
from .remote import RemoteCode
from .remote_lock import count_call
from .screening import Lists, note_blocked
from .statuses import EXIT_BLOCKED, EXIT_INCOMPLETE, EXIT_MODEM_GONE, EXIT_SETUP, EXIT_USAGE, describe_status, failure
from .stop import ANSWER_CLOSE, GAVE_UP, HUNG_UP, Stop
from .record import REPORT_NAME, CallRecord, read_record
from .store import Spool

CALL_LIMIT = 900.0     # default bound on one call, from its ring to answer's exit
LENGTH = "\0length\0"   # where a call's line gets its message's length, once it is known
TERM_GRACE = 15.0      # how long answer may take to hang up and close test.msg
TRACE_KEEP = 1 << 16   # the tail of answer's output held in memory
# The line with which answer's trace of a call begins: the log is made there,
# named after that moment. Only the moment is taken from the trace; what
# happened in the call is read from answer's record (record.py).
RING_RE = re.compile(rb"^Got ring type \d+\r?$", re.M)

class Server:
    def __init__(self, args, answer, converter):
        self.args = args
        self.answer = answer
        self.spool = Spool(args.dir)
        self.stop = Stop()
        # The converter and the command run beside the ring wait, in the
        # follow-up's thread: a wake pipe of their own.
        beside = self.stop.view()
        self.sound = Sound(converter, self.spool, beside)
        self.greetings = Greetings(converter, self.spool.dir, self.stop)
        self.hook = Hook(args.on_message, args.on_message_limit, self.spool.messages, beside)
        self.follow_up = FollowUp()
        self.call_cut = False      # the running call outlasted --call-limit
        self.lists = Lists(self.spool.dir)
        self.remote = RemoteCode(self.spool.dir, self.spool.messages, args.remote_announce)
        self.copies = PhoneCopies(converter, self.spool.messages, beside)
        self.report = os.path.join(self.spool.dir, REPORT_NAME)
        self.unfiled_record = None  # the record of the call whose test.msg is not filed yet

    def check_answer(self):
        """Checks DIR and the answer program; says what is wrong in one
        line. Returns an exit status, 0 when all is well."""
        if not os.path.isdir(self.spool.dir):
            warn("%s: no such directory" % self.spool.dir)
            return EXIT_SETUP
        if not self.answer:
            warn("answer not found (give --answer PATH or set ANSWER)")
            return EXIT_SETUP
        if not (os.path.isfile(self.answer) and os.access(self.answer, os.X_OK)):
            warn("%s: not a program answerd can run" % self.answer)
            return EXIT_SETUP
        return 0

    def catch_up(self, resync=True):
        """Finishes what a full disk held back: logs, sound files, the
        inbox; and finds what was changed by hand (`resync`). Says so once
        everything is in place again."""
        spool = self.spool
        spool.held_logs = [log for log in spool.held_logs if not log.close()]
        for stem in sorted(self.sound.later):
            if self.stop.signal is not None:
                break
            log = spool.open_log(stem)
            self.sound.convert(stem, log, again=True)
            spool.hold(log)
        # A message put in or taken out by hand since: found by its name.
        resynced = resync and spool.open_index(start=True) and spool.db_changes
        if spool.index_stale or spool.full or spool.db_stale or resynced:
            spool.update_index(whole=True, retry=True)
        if spool.full and not (spool.held_logs or self.sound.later or spool.index_stale or spool.unfiled):
            spool.full = False
            say("there is room again in %s: the inbox, logs and sound files are up to date" % spool.messages)

    # -- one call

    def run_answer(self):
        """One run of answer. Returns (status, stem, log, tail of the
        trace, its record or None); stem and log are None when no call came
        in (no ring)."""
        trace = bytearray()
        stem = log = None
        self.call_cut = False
        stop = self.stop
        remove_quietly(self.report)  # a record left now would be an earlier run's
        self.line_end = None
        try:
            child = children.start(
                [self.answer] + answer_options(self.args)
                + self.lists.options(self.args.caller_id, self.args.block_action) + self.remote.options()
                + ["--report", self.report],
                cwd=self.spool.dir, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=stop.child_setup())
        except OSError as e:
            return ("cannot start %s: %s" % (self.answer, e.strerror), None, None, trace, None)
        stop.start_child(child)
        if stop.signal is not None:  # came while it was starting
            stop.tell_child()
        killed = False
        out = child.stdout.fileno()
        kill_at = None
        call_end = None
        while True:
            if stop.signal is not None and kill_at is None:
                kill_at = time.monotonic() + TERM_GRACE
            if call_end is not None and kill_at is None and time.monotonic() >= call_end:
                # Stopped as a stop signal would stop it: answer hangs up
                # and closes test.msg, which is filed as usual.
                self.call_cut = True
                note(log, "the call lasted longer than %g s (--call-limit); answerd stopped answer"
                     % self.args.call_limit)
                stop.tell_child()
                kill_at = time.monotonic() + TERM_GRACE
            deadline = kill_at if kill_at is not None else call_end
            timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([out, stop.wake_r], [], [], timeout)
            if stop.wake_r in ready:
                stop.drain_wake()
            if out in ready:
                chunk = os.read(out, CHUNK)
                if not chunk:
                    break
                if self.args.verbose:
                    copy_out(chunk)
                start = len(trace)
                trace += chunk
                if log is None:
                    # The call starts at the ring; before it this is just
                    # the modem's set-up, kept only for a failure report.
                    if RING_RE.search(trace, max(0, start - 40)):
                        stem, log = self.spool.reserve(time.time())
                        log.write(trace)
                        call_end = time.monotonic() + self.args.call_limit
                else:
                    log.write(chunk)
                if len(trace) > 2 * TRACE_KEEP:
                    del trace[:-TRACE_KEEP]
            elif kill_at is not None and time.monotonic() >= kill_at:
                note(log, "answer did not stop within %g s of SIGTERM; killed" % TERM_GRACE)
                child.kill()
                killed = True
                kill_at = float("inf")
        child.stdout.close()
        try:
            status = child.wait(timeout=TERM_GRACE)
        except subprocess.TimeoutExpired:
            # It closed its output but lives on: it cannot still be
            # writing the trace, and test.msg is no use while it is open.
            child.kill()
            killed = True
            status = child.wait()
        children.done(child)
        self.line_end = stop.line_after(status, killed)
        stop.start_child(None)
        record = read_record(self.report)
        remove_quietly(self.report)
        return (status, stem, log, bytes(trace), record)

    def keep(self, stem, log, status, record):
        """Files away what one call left: test.msg, its log, its WAV; what
        happened in it is answer's record (None: answer left none)."""
        facts = record or CallRecord()
        key, code = facts.key(), facts.code
        stopped = self.stop.signal
        note(log, "answer exited with %s" % describe_status(status))
        if record is None:
            note(log, "answer left no record of the call (it was killed?): its caller and its end are unknown")
        note(log, "%s%s" % (CALLER_NOTE, facts.caller()))
        if record is not None:
            note(log, "%s%s" % (NUMBER_NOTE, facts.number))
            if facts.name:
                note(log, "%s%s" % (NAME_NOTE, facts.name))
            # Read back by the converter, --list, the inbox and the command.
            note(log, "%s%s" % (FORMAT_NOTE, facts.format))
        if stopped is not None:
            note(log, "answerd was stopped (signal %d) during this call and stopped answer" % stopped)
        if self.line_end == HUNG_UP:
            note(log, "answer hung up the line after it was told to stop")
        elif self.line_end == GAVE_UP:
            note(log, "answer gave up before the line was hung up (its hang-up outlasted its %g s bound)"
                 % ANSWER_CLOSE)
        if code is not None:
            note(log, "recording stopped by code %d%s" % (code, ", caller pressed %s" % key if key else ""))
        # A write that failed shows in the exit status only when nothing
        # else ended the call; with a lost modem (3) or a stop the record
        # tells it.
        incomplete = status == EXIT_INCOMPLETE or facts.kept == "incomplete"
        filed = False
        nbytes = 0
        summary = "call at %s from %s" % (stem_time(stem), facts.caller())
        if facts.blocked or (record is None and status == EXIT_BLOCKED):
            self.keep_blocked(stem, log, facts, summary)
            return
        try:
            found = self.spool.take_test_msg()
        except NotAFile as e:
            where = self.spool.move_odd("test.msg is %s, not a message" % e, log, loud=False)
            summary += (": test.msg was %s, moved to %s" % (e, where) if where
                        else ": test.msg is %s, left in %s" % (e, self.spool.dir))
            found = None
        else:
            if found is None:
                note(log, "no recording in this call")
                summary += ": no recording"
        if found is not None:
            fd, st, total, nbytes = found
            try:
                if not holds_voice(fd, total):
                    os.unlink(self.spool.test_msg)
                    note(log, "the recording is empty (%d bytes); nothing kept" % total)
                    summary += ": empty recording"
                else:
                    if incomplete:
                        note(log, "%s: answer could not write all of it (%s); what it wrote is kept"
                             % (INCOMPLETE_MARK, describe_status(status)))
                    note(log, "%s%s" % (REASON_NOTE, facts.reason()))
                    if self.file_message(stem, log, total, nbytes, format_name=facts.format):
                        filed = True
                        # Its length is its sound file's, made meanwhile: the
                        # line is finished once the message is settled.
                        summary += ": %s s message%s, %s.msg" % (
                            LENGTH, " (key %s)" % key if key else "", stem)
                    else:
                        self.unfiled_record = facts
                        summary += ": the message could not be filed; it stays in %s" % self.spool.test_msg
            finally:
                os.close(fd)
        if incomplete:
            summary += " (incomplete: answer could not write the whole message)"
        line = {HUNG_UP: "; the line was hung up", GAVE_UP: "; answer gave up before hanging up"}.get(
            self.line_end, "")
        if stopped is not None:
            summary += " (cut short: answerd was stopped%s)" % line
        elif self.call_cut:
            summary += " (cut short: the call lasted longer than %g s%s)" % (self.args.call_limit, line)
        elif status == EXIT_MODEM_GONE:
            summary += " (the modem went away during the call)"
        self.follow_up.run(lambda: self.finish_call(stem, log, facts, nbytes, summary, filed))

    def finish_call(self, stem, log, facts, nbytes, summary, filed):
        """The end of a call, once its message is settled: the owner's
        command, the end of its log, its summary line."""
        if filed:
            self.hook.run(stem, log, facts, nbytes)
            secs = message_seconds(self.spool.messages, stem, nbytes, facts.format)
            summary = summary.replace(LENGTH, seconds_shown(secs), 1)
        note(log, END_MARK)
        self.spool.hold(log)
        say(summary)

    def keep_blocked(self, stem, log, facts, summary):
        """A call a list blocked: answer made no recording (test.msg, if
        any, is not this call's), so there is only its line in the calls log."""
        note(log, "the caller is on the block list: no greeting, no recording")
        try:
            note_blocked(self.spool.messages, stem_time(stem), facts.caller(), stem + ".log")
        except OSError as e:
            self.spool.no_room(e, "cannot add the blocked call to the calls log")

        def finish():   # after the messages before it, as every call's end
            note(log, END_MARK)
            self.spool.hold(log)
            self.spool.update_index()
            say(summary + ": blocked")
        self.follow_up.run(finish)

    def file_message(self, stem, log, total, nbytes, quiet=False, format_name=None):
        """Moves test.msg to messages/STEM.msg; then, beside the next ring
        wait, lists it and makes its sound file. False when it could not be
        moved. `format_name`: the message's voice format (None: the one its
        log keeps)."""
        if format_name is None:
            format_name = self.facts_of(stem).format
        if not self.spool.move_in(stem, log, total, nbytes, quiet, format_name):
            return False
        self.follow_up.run(lambda: self.settle(stem, log, format_name))
        return True

    def settle(self, stem, log, format_name):
        """A message just filed: its row, the page, its sound file (which
        puts its player in its row), the page again."""
        self.spool.file_row(stem)
        self.spool.update_index()  # listed now, while the sound file is made
        self.sound.convert(stem, log, format_name=format_name)
        self.spool.update_index()  # and with its player, before anyone is told of it

    def facts_of(self, stem):
        """What the log of an earlier call says about it."""
        return LogFacts(os.path.join(self.spool.messages, stem + ".log")).call

    # -- after a kill

    def recover(self):
        """Settles what an answerd that was killed or stopped left behind:
        the log of the call it was in gets its ending; test.msg (answer was
        stopped with answerd and closed it) goes to that call, or, without
        one, under the file's own time; sound files still to follow are
        made."""
        spool = self.spool
        # The record of the call answerd was in: answer, stopped with it,
        # wrote it on its way out.
        left = read_record(self.report)
        remove_quietly(self.report)
        # After a stop that left everything settled no log needs a look:
        # the start does not read every log of a large spool.
        stems = [] if spool.take_settled_mark() else spool.our_logs()
        facts = {stem: LogFacts(os.path.join(spool.messages, stem + ".log")) for stem in stems}
        cut = stems[-1] if stems and facts[stems[-1]].found and not facts[stems[-1]].ended else None
        log = None
        for stem, f in facts.items():
            if f.sound_later or not f.sound_told:
                # Still to be made, or stopped between filing the message
                # and converting it (convert() passes over stems with no
                # message or with a sound file).
                self.sound.later.add(stem)
            if f.found and not f.ended and stem != cut:
                # The tail of this log was held back by a full disk when
                # answerd stopped.
                older = spool.open_log(stem)
                note(older, "answerd stopped before this log was finished; settled at the next start")
                note(older, END_MARK)
                spool.hold(older)
        if cut is not None:
            log = spool.open_log(cut)
            note(log, "answerd was stopped before this call's log was finished; settled at the next start")
        try:
            found = spool.take_test_msg()
        except NotAFile as e:
            self.spool.move_odd("%s is %s, not a message" % (spool.test_msg, e))
            found = None
        if found is not None:
            fd, st, total, nbytes = found
            try:
                if not holds_voice(fd, total):
                    os.unlink(spool.test_msg)
                else:
                    stem = cut
                    if stem is None or os.path.lexists(os.path.join(spool.messages, stem + ".msg")):
                        if log is not None:
                            note(log, END_MARK)
                            spool.hold(log)
                        stem, log = spool.reserve(st.st_mtime)
                        note(log, "no trace: this test.msg was in %s when answerd started" % spool.dir)
                    if left is not None:
                        note(log, "%s%s" % (FORMAT_NOTE, left.format))
                    if self.file_message(stem, log, total, nbytes, format_name=(left or self.facts_of(stem)).format):
                        say("kept a message left from an earlier run: %s.msg" % stem)
                        self.hook.run(stem, log, left or self.facts_of(stem), nbytes)
            finally:
                os.close(fd)
        if log is not None:
            note(log, END_MARK)
            spool.hold(log)

    def settle_unfiled(self):
        """Files a test.msg that could not be filed after its call, under
        that call's name; quietly while it still cannot be."""
        spool = self.spool
        try:
            found = spool.take_test_msg()
        except NotAFile as e:
            self.spool.move_odd("%s is %s, not a message" % (spool.test_msg, e))
            found = None
        if found is None:
            spool.unfiled = None
            return
        fd, st, total, nbytes = found
        try:
            stem = spool.unfiled
            if os.path.lexists(os.path.join(spool.messages, stem + ".msg")):
                # Its name was taken meanwhile: a name of its own, once.
                stem, log = spool.reserve(st.st_mtime)
                note(log, "the message of the call at %s, which could not be filed then"
                     % stem_time(spool.unfiled))
                note(log, END_MARK)
            else:
                log = spool.open_log(stem)
                if log.nowhere:  # its log could never be made
                    log = CallLog(log.path, None)
            filed = self.file_message(stem, log, total, nbytes, quiet=True)
            record = None
            if filed:
                record, self.unfiled_record = self.unfiled_record, None

            def finish():
                if filed:
                    say("kept a message that could not be filed at first: %s.msg" % stem)
                    self.hook.run(stem, log, record or self.facts_of(stem), nbytes)
                spool.hold(log)
            self.follow_up.run(finish)
        finally:
            os.close(fd)

    def serve(self):
        spool, stop = self.spool, self.stop
        status = self.check_answer() or spool.check_places()
        if status:
            return status
        status = spool.lock()
        if status:
            return status
        stop.catch()
        if not stop.adopt_orphans():
            warn("cannot become a subreaper (prctl PR_SET_CHILD_SUBREAPER): what an --on-message "
                 "command leaves running in a session of its own may outlive it")
        spool.clear_leftovers()
        spool.check_greetings()
        self.remote.check_length()
        self.greetings.refresh()
        spool.open_index(start=True)
        whole = spool.db_changes != 0 or not spool.pages_there()
        self.recover()
        say_odd(spool.messages, spool.db.odd if spool.db is not None else read_messages(spool.messages)[1])
        self.catch_up(resync=False)
        spool.update_index(whole=whole)
        self.follow_up.start()
        say("answering in %s with %s (COM3=%s)" % (spool.dir, self.answer, os.environ.get("COM3", "/dev/ttyS2")))

        pause = 1.0
        calls = 0
        result = 0
        while stop.signal is None:
            if spool.unfiled:
                self.settle_unfiled()
                if spool.unfiled:
                    # answer would record over it: no call until it is filed.
                    wait = min(pause, self.args.max_pause)
                    say("%s is not filed yet; answering again once it is; trying again in %g s"
                        % (spool.test_msg, wait))
                    stop.pause(wait)
                    pause = min(pause * 2, 60.0)
                    continue
            self.greetings.refresh()   # a sound file changed since the last call
            if stop.signal is not None:
                break
            spool.clear_the_way()
            status, stem, log, trace, record = self.run_answer()
            if stem is not None:
                calls += 1
                if record is not None:
                    count_call(self.spool.dir, record.full_wrong)
                self.keep(stem, log, status, record)
                self.follow_up.run(self.catch_up)
                if self.remote.on and record is not None and record.format:
                    # After its message's sound file: the copies are made from those.
                    session_format = record.format
                    self.follow_up.run(lambda: self.copies.refresh(session_format))
            if stop.signal is not None:
                break
            if self.args.calls and calls >= self.args.calls:
                break
            # A call handled is a reason to answer the next at once; a run
            # that ended without one (even with status 0) waits a pause that
            # doubles, so a broken answer cannot spin.
            if status == EXIT_BLOCKED or (stem is not None and (status in (0, EXIT_INCOMPLETE) or self.call_cut)):
                pause = 1.0
                continue
            # A failure is no call to hurry to: its call's lines come first.
            self.follow_up.wait()
            last = last_line(trace)
            if status == EXIT_USAGE and stem is None:
                # It will refuse them every time: no pause mends that.
                warn("%s refused the options answerd gives it (%s)%s; stopping"
                     % (self.answer, " ".join(answer_options(self.args)), ": %s" % last if last else ""))
                result = EXIT_SETUP
                break
            what = failure(status, stem is not None)
            wait = min(pause, self.args.max_pause)
            say("%s%s; trying again in %g s" % (what, " (%s)" % last if last else "", wait))
            stop.pause(wait)
            pause = min(pause * 2, 60.0)
        self.follow_up.finish()
        if not (spool.held_logs or self.sound.later or spool.unfiled):
            spool.put_settled_mark()
        if spool.held_logs:
            warn("%d log%s could not be finished: the disk is full" % (len(spool.held_logs),
                                                                       "" if len(spool.held_logs) == 1 else "s"))
        if stop.signal is not None:
            say("stopped by signal %d" % stop.signal)
        return result
