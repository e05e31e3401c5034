"""Serving calls: answer run again and again in DIR (answer_run.py), each
call's message filed as it ends (filing.py), what an earlier answerd left
settled at the start (recovery.py), and after a failure a pause that
doubles each time."""

import os

from .answer_command import answer_options, last_line
from .answer_run import AnswerRunner
from .convert import Sound
from .deleted import FOLDER, KEEP_DAYS, OLD_FOLDER, empty_old, move_old_folder
from .filing import Filer
from .follow_up import FollowUp
from .greetings import Greetings
from .phone_greeting import take_phone_greeting
from .hooks import Hook
from .message_facts import read_messages, say_odd
from .message_parts import REPORT
from .output import say, warn
from .phone_copies import PhoneCopies
from .recovery import recover
from .remote import RemoteCode
from .remote_lock import count_call
from .screening import Lists, make_block_list
from .sip_run import SipRunner
from .statuses import EXIT_BLOCKED, EXIT_CHALLENGED, EXIT_INCOMPLETE, EXIT_SETUP, EXIT_USAGE, failure
from .stop import Stop
from .store import Spool

CALL_LIMIT = 900.0     # default bound on one call, from its ring to answer's exit
PAUSE_MAX = 60.0       # the pause after failures doubles up to this (and --max-pause)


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
        self.follow_up = FollowUp(idle=self.spool.keep_stamp)
        self.lists = Lists(self.spool.dir)
        self.remote = RemoteCode(self.spool.dir, self.spool.messages, args.remote_announce)
        self.copies = PhoneCopies(converter, self.spool.messages, beside)
        runner = SipRunner if args.line == "sip" else AnswerRunner
        self.runner = runner(args, answer, self.spool, self.stop, self.lists, self.remote)
        self.filer = Filer(args, self.spool, self.sound, self.hook, self.follow_up)
        self.pause = 1.0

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
        held, spool.held_logs = spool.held_logs, []
        for log in held:
            if not log.close():
                spool.held_logs.append(log)
            elif log.path.endswith(REPORT):
                spool.file_row(os.path.basename(log.path)[:-len(REPORT)])   # its row from its whole record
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

    def serve(self):
        status = self.start()
        if status:
            return status
        result = self.answer_calls()
        self.runner.close()
        self.end()
        return result

    def start(self):
        """Everything before the first call: the checks, the lock, what an
        earlier answerd left, the greetings and the inbox. Returns an exit
        status when answerd cannot serve, else 0."""
        spool, stop = self.spool, self.stop
        status = self.check_answer() or spool.check_places() or spool.lock()
        if status:
            return status
        stop.catch()
        if not stop.adopt_orphans():
            warn("cannot become a subreaper (prctl PR_SET_CHILD_SUBREAPER): what an --on-message "
                 "command leaves running in a session of its own may outlive it")
        moved = move_old_folder(spool.messages)
        if moved:
            say("%d file%s of the messages deleted by phone moved from messages/%s into messages/%s"
                % (moved, "" if moved == 1 else "s", OLD_FOLDER, FOLDER))
        self.empty_deleted()
        spool.check_greetings()
        self.remote.check_length()
        make_block_list(spool.dir)
        self.greetings.refresh()
        spool.open_index(start=True)
        spool.clear_leftovers()   # those in messages/ as the sync saw them
        whole = spool.db_changes != 0 or not spool.pages_there()
        recover(self.filer)
        say_odd(spool.messages, spool.db.odd if spool.db is not None else read_messages(spool.messages)[1])
        self.catch_up(resync=False)
        spool.update_index(whole=whole)
        self.follow_up.start()
        if self.args.line == "sip":
            say("answering in %s with %s on the SIP line of %s" % (spool.dir, self.answer, self.args.sip_account))
        else:
            say("answering in %s with %s (COM3=%s)" % (spool.dir, self.answer, os.environ.get("COM3", "/dev/ttyS2")))
        return 0

    def answer_calls(self):
        """Calls, one after another, until a stop or --calls. Returns the
        exit status."""
        stop, calls = self.stop, 0
        while stop.signal is None:
            if self.spool.unfiled and not self.file_unfiled():
                continue
            self.greetings.refresh()   # a sound file changed since the last call
            if stop.signal is not None:
                break
            self.spool.clear_the_way()
            run = self.runner.run()
            if run.stem is not None:
                calls += 1
                self.after_call(run)
            if stop.signal is not None or (self.args.calls and calls >= self.args.calls):
                break
            # A call handled is a reason to answer the next at once; a run
            # that ended without one (even with status 0) waits a pause that
            # doubles, so a broken answer cannot spin.
            if run.status in (EXIT_BLOCKED, EXIT_CHALLENGED) or (
                    run.stem is not None and (run.status in (0, EXIT_INCOMPLETE) or run.cut)):
                self.pause = 1.0
                continue
            if self.after_failure(run):
                return EXIT_SETUP
        return 0

    def file_unfiled(self):
        """Files the test.msg a call could not file. False while it still
        cannot be, after a pause: answer would record over it."""
        self.filer.settle_unfiled()
        if not self.spool.unfiled:
            return True
        say("%s is not filed yet; answering again once it is; trying again in %g s"
            % (self.spool.test_msg, min(self.pause, self.args.max_pause)))
        self.wait()
        return False

    def after_call(self, run):
        if run.record is not None:
            count_call(self.spool.dir, run.record.full_wrong)
        self.filer.keep(run)
        if run.record is not None and run.record.remote_greeting:
            # Before the next call's look at the greetings: it makes the formats.
            take_phone_greeting(self.greetings, run.record.remote_greeting, run.record.format)
        if run.record is not None and run.record.format_known:
            self.greetings.tell_missing(run.record.format)
        self.follow_up.run(self.catch_up)
        self.follow_up.run(self.empty_deleted)
        if self.remote.on and run.record is not None and run.record.format_known:
            # After its message's sound file: the copies are made from those.
            session_format = run.record.format
            self.follow_up.run(lambda: self.copies.refresh(session_format))

    def empty_deleted(self):
        gone = empty_old(self.spool.messages)
        self.copies.forget(gone)
        if gone:
            say("%d message%s deleted more than %d days ago removed for good from messages/%s"
                % (len(gone), "" if len(gone) == 1 else "s", KEEP_DAYS, FOLDER))

    def after_failure(self, run):
        """A run that failed, in one line, then the pause. True when it
        will fail every time (answer refuses the options it is given)."""
        # A failure is no call to hurry to: its call's lines come first.
        self.follow_up.wait()
        last = last_line(run.trace)
        if run.status == EXIT_USAGE and run.stem is None:
            warn("%s refused the options answerd gives it (%s)%s; stopping"
                 % (self.answer, " ".join(answer_options(self.args)), ": %s" % last if last else ""))
            return True
        what = failure(run.status, run.stem is not None)
        wait = min(self.pause, self.args.max_pause)
        say("%s%s; trying again in %g s" % (what, " (%s)" % last if last else "", wait))
        self.wait()
        return False

    def wait(self):
        """Waits the pause, at most --max-pause (a stop ends it at once),
        and doubles it for the next time."""
        self.stop.pause(min(self.pause, self.args.max_pause))
        self.pause = min(self.pause * 2, PAUSE_MAX)

    def end(self):
        spool = self.spool
        self.follow_up.finish()
        if not (spool.held_logs or self.sound.later or spool.unfiled):
            spool.put_settled_mark()
        spool.settle_at_stop()
        if spool.held_logs:
            warn("%d log%s could not be finished: the disk is full" % (len(spool.held_logs),
                                                                       "" if len(spool.held_logs) == 1 else "s"))
        if self.stop.signal is not None:
            say("stopped by signal %d" % self.stop.signal)
