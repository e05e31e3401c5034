"""Screening callers: the owner's lists beside the greetings (DIR/blocked,
DIR/allowed), handed to answer at every call, and the calls log
(messages/calls.log), one line per call turned away: one that a list
blocked, and one that pressed no key after the challenge (--challenge).

The lists are looked for anew at each call, and answer reads them at the
ring, so an edit counts from the next caller on without a restart. Only a
regular file is passed, and only one that holds something: an empty list
(answerd makes DIR/blocked so at its start, for the inbox to add to) is as
none; a link or anything else at the name is left alone, with one line the
first time it is seen so.

A calls log line is "DATE TIME<TAB>KIND<TAB>CALLER<TAB>LOG": the call's
start, "blocked" or "screened", the caller as answer showed it (printable
ASCII only, so no tab), and the name of the call's log with its whole
trace. The log is appended to and
read back in pieces, so it may grow for years."""

import collections
import os

from .files import UMASK, NotAFile, is_regular, lines_of, open_regular, write_all
from .output import shown, warn

BLOCK_LIST = "blocked"   # DIR/blocked, answer's --block
ALLOW_LIST = "allowed"   # DIR/allowed, answer's --allow
LISTS = (("--block", BLOCK_LIST), ("--allow", ALLOW_LIST))
CALLS_LOG = "calls.log"
BLOCKED = "blocked"
SCREENED = "screened"    # no key after the challenge
LAST_SHOWN = 10          # calls of each kind shown by --list and the inbox


class Lists:
    """Which of the owner's lists answer is given at a call."""

    def __init__(self, directory):
        self.dir = directory
        self.said = {}   # name -> what was said about it last, so it is said once

    def options(self, caller_id, block_action):
        """answer's options for the lists there are now (answer runs in DIR,
        so the names stand as they are)."""
        opts = []
        for option, name in LISTS:
            path = os.path.join(self.dir, name)
            state = None
            if is_regular(path) and os.path.getsize(path) == 0:
                pass    # an empty list (the one answerd makes): nothing to pass, nothing to say
            elif is_regular(path):
                if caller_id:
                    opts += [option, name]
                    if option == "--block" and block_action != "hang-up":
                        opts += ["--block-action", block_action]
                else:
                    state = "%s is not used: callers are known only by caller ID (--no-caller-id)" % shown(path)
            elif os.path.lexists(path):
                try:
                    os.close(open_regular(path)[0])
                except NotAFile as e:
                    state = "%s is %s, not a list; not used" % (shown(path), e)
                except OSError:
                    pass  # gone meanwhile
            if state and self.said.get(name) != state:
                warn(state)
            self.said[name] = state
        return opts


def make_block_list(directory):
    """An empty DIR/blocked where nothing stands at the name, mode 0660
    whatever the umask: the served inbox, in answerd's group, adds to it
    (its Block button), and an empty list blocks nobody. Whatever stands
    there already is left as it is; a disk too full for it costs nothing."""
    try:
        fd = os.open(os.path.join(directory, BLOCKED), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                     | os.O_CLOEXEC, 0o660)
    except OSError:
        return
    try:
        os.fchmod(fd, 0o660)
    except OSError:
        pass
    finally:
        os.close(fd)


def note_turned_away(folder, when, kind, caller, log_name):
    """Appends the calls log's line for a call turned away (kind BLOCKED
    or SCREENED). Raises OSError (a full disk: the caller is still in the
    call's own log)."""
    line = "%s\t%s\t%s\t%s\n" % (when, kind, caller.replace("\t", " "), log_name)
    fd = os.open(os.path.join(folder, CALLS_LOG),
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666 & ~UMASK)
    try:
        write_all(fd, line.encode("utf-8", "replace"))
    finally:
        os.close(fd)


class TurnedAway:
    """Calls of one kind in the calls log: how many, and the last ones,
    newest first, as (when, caller, log name)."""

    def __init__(self):
        self.count = 0
        self.last = []


class Blocked(TurnedAway):
    """The blocked calls in the calls log, and in `screened` (a
    TurnedAway) the screened ones, from one reading. A calls log that
    cannot be read is told to say (answerd's warn by default) and has
    none."""

    def __init__(self, folder, say=warn):
        super().__init__()
        self.screened = TurnedAway()
        try:
            fd, _ = open_regular(os.path.join(folder, CALLS_LOG))
        except NotAFile as e:
            say("%s is %s, not the calls log; not read" % (shown(os.path.join(folder, CALLS_LOG)), e))
            return
        except OSError:
            return
        try:
            self._read(fd)
        except OSError as e:
            say("cannot read %s: %s" % (shown(os.path.join(folder, CALLS_LOG)), e.strerror))
        finally:
            os.close(fd)

    def _read(self, fd):
        kinds = {BLOCKED: self, SCREENED: self.screened}
        last = {kind: collections.deque(maxlen=LAST_SHOWN) for kind in kinds}
        for raw, ended in lines_of(fd):
            fields = raw.decode("utf-8", "replace").split("\t")
            if ended and len(fields) == 4 and fields[1] in kinds:   # a line without an end is half written
                kinds[fields[1]].count += 1
                last[fields[1]].append((fields[0], fields[2], fields[3]))
        for kind, calls in kinds.items():
            calls.last = list(reversed(last[kind]))
