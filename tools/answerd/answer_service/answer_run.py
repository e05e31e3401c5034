"""One run of answer in DIR, with the options of every call: its console
trace read as it comes (copied to stdout with -v), the call's log made at
its ring, the call limit and a stop passed on to it once, a kill when it
does not stop in time, and its record taken when it ends (beside the
call's log, as messages/NAME.report)."""

import os
import re
import select
import subprocess
import time

from . import children
from .answer_command import answer_options
from .call_log import note
from .files import CHUNK, remove_quietly
from .output import copy_out
from .record import read_record

TERM_GRACE = 15.0      # how long answer may take to hang up and close test.msg
TRACE_KEEP = 1 << 16   # the tail of answer's output held in memory
# The line with which answer's trace of a call begins: the log is made there,
# named after that moment. Only the moment is taken from the trace; what
# happened in the call is read from answer's record (record.py).
RING_RE = re.compile(rb"^Got ring type \d+\r?$", re.M)


class Run:
    """What one run of answer left."""

    def __init__(self):
        self.status = None       # its exit status, or why it could not start (a str)
        self.stem = None         # the call's name; None when no call came in (no ring)
        self.log = None          # the call's log (a CallLog), from the ring on
        self.trace = bytearray()  # the tail of its output, for a failure's line
        self.record = None       # answer's record (a CallRecord); None when it left none
        self.stopped = None      # the stop signal that came meanwhile
        self.line_end = None     # how a stopped answer left the line (stop.HUNG_UP, GAVE_UP)
        self.cut = False         # the call outlasted --call-limit
        self.killed = False      # answer did not stop in time
        self.went_on = False     # answer went on to the next call (a SIP line's, sip_run.py)


class AnswerRunner:
    def __init__(self, args, answer, spool, stop, lists, remote):
        self.args = args
        self.answer = answer
        self.spool = spool
        self.stop = stop
        self.lists = lists
        self.remote = remote

    def argv(self):
        return ([self.answer] + answer_options(self.args)
                + self.lists.options(self.args.caller_id, self.args.block_action) + self.remote.options()
                + ["--report", self.spool.report])

    def run(self):
        """One run of answer, to its end. Returns its Run."""
        run = Run()
        remove_quietly(self.spool.report)  # a record left now would be an earlier run's
        try:
            child = children.start(self.argv(), cwd=self.spool.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=self.stop.child_setup())
        except OSError as e:
            run.status = "cannot start %s: %s" % (self.answer, e.strerror)
            return run
        self.stop.start_child(child)
        if self.stop.signal is not None:  # came while it was starting
            self.stop.tell_child()
        self._follow(child, run)
        self._end(child, run)
        return run

    def close(self):
        """After the last call: nothing is left running (each run of answer
        ends with its call)."""

    def _follow(self, child, run):
        """Reads answer's output until it closes it. A stop is passed on at
        once (Stop), the call limit from the ring on; answer is killed when
        it has not ended TERM_GRACE after."""
        stop = self.stop
        out = child.stdout.fileno()
        kill_at = call_end = None
        while True:
            if stop.signal is not None and kill_at is None:
                kill_at = time.monotonic() + TERM_GRACE
            if call_end is not None and kill_at is None and time.monotonic() >= call_end:
                # Stopped as a stop signal would stop it: answer hangs up
                # and closes test.msg, which is filed as usual.
                run.cut = True
                note(run.log, "the call lasted longer than %g s (--call-limit); answerd stopped answer"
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
                    return
                if self._take(chunk, run):
                    call_end = time.monotonic() + self.args.call_limit
            elif kill_at is not None and time.monotonic() >= kill_at:
                note(run.log, "answer did not stop within %g s of SIGTERM; killed" % TERM_GRACE)
                child.kill()
                run.killed = True
                kill_at = float("inf")

    def _take(self, chunk, run):
        """A piece of answer's output, into the trace and the call's log.
        True when the call's ring came in it: the log is made then (before
        it this is just the modem's set-up, kept only for a failure's
        line)."""
        if self.args.verbose:
            copy_out(chunk)
        start = len(run.trace)
        run.trace += chunk
        rang = False
        if run.log is None:
            if RING_RE.search(run.trace, max(0, start - 40)):
                run.stem, run.log = self.spool.reserve(time.time())
                run.log.write(run.trace)
                rang = True
        else:
            run.log.write(chunk)
        if len(run.trace) > 2 * TRACE_KEEP:
            del run.trace[:-TRACE_KEEP]
        return rang

    def _end(self, child, run):
        """answer's exit, and its record: a call's kept beside its log; a
        run without a call leaves only the format it used."""
        child.stdout.close()
        try:
            status = child.wait(timeout=TERM_GRACE)
        except subprocess.TimeoutExpired:
            # It closed its output but lives on: it cannot still be
            # writing the trace, and test.msg is no use while it is open.
            child.kill()
            run.killed = True
            status = child.wait()
        children.done(child)
        run.status = status
        run.stopped = self.stop.signal
        run.line_end = self.stop.line_after(status, run.killed)
        self.stop.start_child(None)
        run.record = self.spool.take_record(run.stem) if run.stem is not None else read_record(self.spool.report)
        remove_quietly(self.spool.report)
        run.trace = bytes(run.trace)
