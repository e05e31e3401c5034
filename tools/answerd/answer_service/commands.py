"""answerd's commands beside serving, for the owner: --list, the messages
in messages/ as the owner sees them, newest first, each with its time,
length, caller and why its recording ended, from the index (brought up to
the files first), then the blocked calls; --delete, one message's files and
its row removed and the inbox rewritten."""

import os
import sys

from .index import Index, IndexUnavailable
from .index_rows import rows_from_files
from .inbox_static import write_index
from .length import seconds_shown
from .message_facts import read_messages, say_odd
from .message_parts import delete_files, message_stem
from .output import put, say, shown, text, warn
from .remote_lock import lock_line
from .screening import Blocked


def list_messages(folder, out=sys.stdout):
    """--list: from the index, brought up to the files first (from the files
    alone when the index cannot be used)."""
    rows = odd = None
    if os.path.isdir(folder):
        try:
            db = Index(folder, warn)
            try:
                db.sync()
                rows, odd = db.rows(), db.odd
            finally:
                db.close()
        except IndexUnavailable as e:
            warn("%s; listed from the files" % e)
    if rows is None:
        rows, odd = rows_from_files(folder), read_messages(folder)[1]
    say_odd(folder, odd)
    held = lock_line(os.path.dirname(folder))
    if held and not put(out, "%s\n\n" % held):
        return
    for r in rows:
        if not put(out, "%s  %6s s  %-20s  %-16s  %s\n"
                   % (r.at, seconds_shown(r.seconds), text(r.caller() or "-"), text(r.reason or "-"), shown(r.name))):
            return   # its reader has gone (| head)
    calls = Blocked(folder)
    # Apart from the messages: a call turned away left none.
    for turned_away, what in ((calls, "blocked"), (calls.screened, "screened")):
        n = turned_away.count
        if not n:
            continue
        put(out, "\n%d %s call%s%s%s\n" % (n, what, "" if n == 1 else "s",
                                         " (no key after the challenge)" if turned_away is calls.screened else "",
                                         ", the last:" if n > 1 else ":"))
        for when, caller, log in turned_away.last:
            if not put(out, "%s  %-20s  %s\n" % (when, text(caller), shown(log))):
                return


def delete_message(folder, name, title):
    """Removes the files of one message (NAME.msg and those beside it:
    message_parts.PARTS) and its row, and rewrites the inbox. NAME is the
    message's file name or its stem."""
    stem = message_stem(name)
    if stem is None:
        warn("%s: not a message name" % name)
        return 2
    try:
        db = Index(folder, warn)
        db.sync()
    except IndexUnavailable as e:
        warn("%s; the inbox is made from the files" % e)
        db = None
    try:
        gone = db.delete(stem) if db is not None else delete_files(folder, stem)
    except OSError as e:
        warn("cannot remove %s: %s" % (shown(os.path.basename(e.filename or stem)), e.strerror))
        return 1
    except IndexUnavailable as e:
        warn("%s; the inbox is made from the files" % e)
        db = None
        gone = [stem + ".msg"]
    if not gone:
        warn("%s: no such message in %s" % (shown(name), folder))
        return 1
    say("deleted %s" % ", ".join(shown(g) for g in gone))
    try:
        write_index(folder, title, db)
    except IndexUnavailable as e:
        warn("%s; the inbox is made from the files" % e)
        write_index(folder, title, None)
    except OSError as e:
        warn("index.html not rewritten: %s" % e.strerror)
        return 1
    finally:
        if db is not None:
            db.close()
    return 0
