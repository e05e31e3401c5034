"""answer on a SIP line (answerd --line sip): one run of answer that keeps
the line open and takes call after call (answer --service-fd, whose
exchange is described in man answer), so that a caller's INVITE always
finds the port open: answered 180 Ringing, or 486 Busy Here while a call
is on. Each call is one Run, as a modem call's run of answer is: its log
made at its ring, its trace cut where answer says the call ended, its
record and test.msg where a modem call leaves them, filed the same way
before the next call's options are handed over (answer records the next
call only once it has them).

answer's output and its messages on the socket come on two channels; the
call's end says how many bytes of output answer had written by then, so
that what it writes after (the next call's wait) goes to the next call.
(The count is of answer's standard output: a line the SIP library writes
to standard error, for a datagram that is no SIP message at all, moves the
cut by its length.)
When answer ends (killed, its line lost, a stop), the Run ends there as a
modem call's does, and the next call starts answer again."""

import os
import select
import socket
import subprocess
import time

from . import children
from .answer_command import answer_options
from .answer_run import TERM_GRACE, TRACE_KEEP, AnswerRunner, Run
from .call_log import note
from .files import CHUNK, remove_quietly
from .output import copy_out, warn

MESSAGE_MAX = 256      # a message of answer's is a few bytes; more is not answer's


class SipRunner(AnswerRunner):
    def __init__(self, *args):
        super().__init__(*args)
        self.child = None
        self.sock = None        # answerd's end of the exchange with answer
        self.said = b""         # what answer said on it, not yet taken
        self.heard = 0          # bytes of answer's output read, in all
        self.left = b""         # output read after the last call's end: the next call's
        self.end_at = None      # where the call's output ends (bytes in all), once answer said so
        self.end_status = None  # and its status
        self.sock_open = False  # whether answer may still say something on it

    def argv(self, fd):
        return [self.answer] + answer_options(self.args) + ["--report", self.spool.report, "--service-fd", str(fd)]

    def call_options(self):
        """The call's own options, as answer reads them: each word ended by
        NUL, the set by an empty word: the lists (the caller of a SIP call
        is always known, by its From header) and the remote code."""
        words = self.lists.options(True, self.args.block_action) + self.remote.options()
        return b"".join(os.fsencode(w) + b"\0" for w in words) + b"\0"

    def run(self):
        """The next call on the line, to its end (or answer's). Returns its Run."""
        run = Run()
        remove_quietly(self.spool.report)  # a record left now would be an earlier call's
        if self.child is None and not self._start(run):
            return run
        run.trace += self.left
        self.left = b""
        try:
            self.sock.sendall(self.call_options())
        except OSError:
            pass   # answer is gone: its output's end says so
        self._follow_call(run)
        return run

    def _start(self, run):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.child = children.start(
                self.argv(theirs.fileno()), cwd=self.spool.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, start_new_session=True, pass_fds=(theirs.fileno(),),
                preexec_fn=self.stop.child_setup())
        except OSError as e:
            ours.close()
            run.status = "cannot start %s: %s" % (self.answer, e.strerror)
            return False
        finally:
            theirs.close()
        ours.setblocking(False)
        self.sock, self.said, self.heard, self.left = ours, b"", 0, b""
        self.sock_open = True
        self.stop.start_child(self.child)
        if self.stop.signal is not None:  # came while it was starting
            self.stop.tell_child()
        return True

    def _follow_call(self, run):
        """Reads answer's output and messages until the call's end, or
        answer's. A stop is passed on at once (Stop), the call limit from
        the ring on; answer is killed when it has not ended TERM_GRACE
        after."""
        out = self.child.stdout.fileno()
        kill_at = call_end = None
        self.end_at = self.end_status = None
        while True:
            kill_at, call_end = self._deadlines(run, kill_at, call_end)
            deadline = kill_at if kill_at is not None else call_end
            timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([out, self.stop.wake_r] + ([self.sock] if self.sock_open else []), [], [],
                                        timeout)
            if self.stop.wake_r in ready:
                self.stop.drain_wake()
            chunk = os.read(out, CHUNK) if out in ready else None
            # Taken after the output: an end that came before the output's
            # last bytes has been said by then.
            if self._hear(run) and call_end is None:
                call_end = time.monotonic() + self.args.call_limit
            if chunk == b"":
                self._ended(run)
                return
            if chunk:
                self._output(run, chunk)
            if self.end_at is not None and self.heard >= self.end_at:
                run.status = self.end_status if run.stem is not None else "answer said a call ended that never rang"
                run.record = self.spool.take_record(run.stem) if run.stem is not None else None
                remove_quietly(self.spool.report)
                run.trace = bytes(run.trace)
                run.went_on = True
                return
            elif chunk is None and kill_at is not None and time.monotonic() >= kill_at:
                note(run.log, "answer did not stop within %g s of SIGTERM; killed" % TERM_GRACE)
                self.child.kill()
                run.killed = True
                kill_at = float("inf")

    def _deadlines(self, run, kill_at, call_end):
        if self.stop.signal is not None and kill_at is None:
            kill_at = time.monotonic() + TERM_GRACE
        if call_end is not None and kill_at is None and time.monotonic() >= call_end:
            run.cut = True
            note(run.log, "the call lasted longer than %g s (--call-limit); answerd stopped answer"
                 % self.args.call_limit)
            self.stop.tell_child()
            kill_at = time.monotonic() + TERM_GRACE
        return kill_at, call_end

    def _hear(self, run):
        """answer's messages that have come: "ring" makes the call's log,
        "end STATUS BYTES" says where its output ends. True at the ring."""
        try:
            while True:
                got = self.sock.recv(MESSAGE_MAX)
                if not got:
                    self.sock_open = False   # answer is ending: its output's end says how
                    break
                self.said += got
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.sock_open = False   # answer is gone: its output's end says so
        rang = False
        while b"\n" in self.said:
            line, self.said = self.said.split(b"\n", 1)
            words = line.split()
            if words == [b"ring"] and run.stem is None:
                run.stem, run.log = self.spool.reserve(time.time())
                run.log.write(run.trace)
                rang = True
            elif len(words) == 3 and words[0] == b"end" and words[1].isdigit() and words[2].isdigit():
                self.end_status, self.end_at = int(words[1]), int(words[2])
            else:
                warn("answer said %r on its socket, which answerd does not know; passed over" % line[:60])
        if len(self.said) > MESSAGE_MAX:
            self.said = b""
        return rang

    def _output(self, run, chunk):
        """A piece of answer's output: the call's up to its end, the rest
        the next call's."""
        if self.args.verbose:
            copy_out(chunk)
        start, self.heard = self.heard, self.heard + len(chunk)
        if self.end_at is not None and self.heard > self.end_at:
            cut = max(0, self.end_at - start)
            chunk, self.left = chunk[:cut], self.left + chunk[cut:]
        run.trace += chunk
        if run.log is not None:
            run.log.write(chunk)
        if len(run.trace) > 2 * TRACE_KEEP:
            del run.trace[:-TRACE_KEEP]

    def _ended(self, run):
        """answer has ended: the Run as a modem call's that ended so."""
        self._end(self.child, run)
        self.child = None
        self.sock.close()
        self.sock = None

    def close(self):
        """After the last call: answer told there are no more (the
        socket's end), and waited for."""
        if self.child is None:
            return
        self.sock.close()
        try:
            self.child.wait(timeout=TERM_GRACE)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        self.child.stdout.close()
        children.done(self.child)
        self.stop.start_child(None)
        self.child = self.sock = None
