"""The owner's --on-message command, run after each message is filed (a
mail, a desktop notice)."""

import os

from . import bounded
from .call_log import note
from .files import is_regular
from .length import message_seconds, seconds_shown
from .output import warn
from .remote_lock import lock_text, locked_until
from .statuses import describe_status

HOOK_LIMIT = 30.0      # default bound on one run of the command (beside the next ring wait)
HOOK_OUTPUT = 4096     # what the log keeps of the command's output
HOOK_NAME = "--on-message command"


class Hook:
    def __init__(self, command, limit, messages, stop):
        self.command = command
        self.limit = limit
        self.messages = messages
        self.stop = stop

    def run(self, stem, log, facts, nbytes):
        """Runs the command for a message just filed: `sh -c CMD`, the
        message's details in the environment only (never in the command's
        text, so nothing the caller or the line sends can become part of a
        command), bounded by --on-message-limit and stopped by a stop
        signal. Whatever it does, the message stays filed and the service
        goes on; a failure is noted in the log and on stderr."""
        if not self.command:
            return
        wav = os.path.join(self.messages, stem + ".wav")
        format_name = facts.format
        seconds = seconds_shown(message_seconds(self.messages, stem, nbytes, format_name, facts.seconds))
        locked = locked_until(os.path.dirname(self.messages))
        env = dict(os.environ,
                   MESSAGE=os.path.join(self.messages, stem + ".msg"),
                   MESSAGE_WAV=wav if is_regular(wav) else "",
                   MESSAGE_LOG=os.path.join(self.messages, stem + ".log"),
                   CALLER_NUMBER=facts.number, CALLER_NAME=facts.name, KEY=facts.key(),
                   REASON=facts.reason(), SECONDS=seconds, MESSAGE_SECONDS=seconds,
                   MESSAGE_FORMAT=format_name, REMOTE_LOCKED=lock_text(locked) if locked else "")
        try:
            run = bounded.run_bounded(self.stop, ["/bin/sh", "-c", self.command], self.limit, HOOK_OUTPUT,
                                      cwd=self.messages, env=env)
        except OSError as e:
            return self.failed(log, stem, "cannot run /bin/sh: %s" % e.strerror)
        text = run.output.decode("utf-8", "replace").strip()
        if text:
            note(log, "%s said: %s" % (HOOK_NAME, text.replace("\n", "\n    ")))
        if run.why == bounded.STOPPED:
            return self.failed(log, stem, "stopped: answerd was stopped")
        if run.why == bounded.LATE:
            return self.failed(log, stem, "took longer than %g s; stopped" % self.limit)
        if run.status == 0:
            return note(log, "%s done" % HOOK_NAME)
        self.failed(log, stem, "exited with %s" % describe_status(run.status))

    def failed(self, log, stem, why):
        note(log, "%s %s; the message is kept all the same" % (HOOK_NAME, why))
        warn("%s for %s.msg %s" % (HOOK_NAME, stem, why))
