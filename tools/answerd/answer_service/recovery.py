"""After a kill: what an answerd that was killed or stopped left behind,
settled at the next start. The log of the call it was in gets its ending;
test.msg (answer was stopped with answerd and closed it) goes to that call,
or, without one, under the file's own time, with the record answer wrote on
its way out; logs whose tail a full disk held back are ended; sound files
still to follow are made after the start."""

import os

from .call_log import END_MARK, FORMAT_NOTE, LogFacts, note
from .files import NotAFile, remove_quietly
from .message_file import holds_voice
from .output import say


def recover(filer):
    """Settles what the last answerd left, with the filer of this one."""
    spool = filer.spool
    # After a stop that left everything settled no log needs a look: the
    # start does not read every log of a large spool.
    cut = _finish_logs(filer, [] if spool.take_settled_mark() else spool.our_logs())
    log = None
    if cut is not None:
        log = spool.open_log(cut)
        note(log, "answerd was stopped before this call's log was finished; settled at the next start")
    log = _file_left_over(filer, cut, log)
    if cut is not None:
        spool.take_record(cut)   # the record of the call, when its test.msg did not take it
    remove_quietly(spool.report)
    if log is not None:
        note(log, END_MARK)
        spool.hold(log)


def _finish_logs(filer, stems):
    """Ends the logs (of stems, oldest first) whose tail a full disk held
    back when answerd stopped, and puts the sound files still to follow in
    `later`. Returns the stem of the last call when its log has no end: the
    call answerd was in."""
    spool = filer.spool
    facts = {stem: LogFacts(os.path.join(spool.messages, stem + ".log")) for stem in stems}
    cut = stems[-1] if stems and facts[stems[-1]].found and not facts[stems[-1]].ended else None
    for stem, f in facts.items():
        if f.sound_later or not f.sound_told:
            # Still to be made, or stopped between filing the message and
            # converting it (convert() passes over stems with no message or
            # with a sound file).
            filer.sound.later.add(stem)
        if f.found and not f.ended and stem != cut:
            older = spool.open_log(stem)
            note(older, "answerd stopped before this log was finished; settled at the next start")
            note(older, END_MARK)
            spool.hold(older)
    return cut


def _file_left_over(filer, cut, log):
    """Files a test.msg left from an earlier run: under the call answerd was
    in (`cut`, whose log is `log`), or under the file's own time. Returns
    the log to end."""
    spool = filer.spool
    try:
        found = spool.take_test_msg()
    except NotAFile as e:
        spool.move_odd("%s is %s, not a message" % (spool.test_msg, e))
        return log
    if found is None:
        return log
    fd, st, total, nbytes = found
    try:
        if not holds_voice(fd, total):
            os.unlink(spool.test_msg)
            return log
        stem = cut
        if stem is None or os.path.lexists(os.path.join(spool.messages, stem + ".msg")):
            if log is not None:
                note(log, END_MARK)
                spool.hold(log)
            stem, log = spool.reserve(st.st_mtime)
            note(log, "no trace: this test.msg was in %s when answerd started" % spool.dir)
        left = spool.take_record(stem)
        if left is not None:
            note(log, "%s%s" % (FORMAT_NOTE, left.format))
        facts = left or filer.facts_of(stem)
        if filer.file_message(stem, log, total, nbytes, facts=facts):
            say("kept a message left from an earlier run: %s.msg" % stem)
            filer.hook.run(stem, log, facts, nbytes)
    finally:
        os.close(fd)
    return log
