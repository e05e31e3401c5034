"""The spool's index and inbox pages, as answerd keeps them (Spool's part,
store.py): the index opened and brought up to the files, a message's row
put as it is filed, the pages written from it, and the folder watched
(folder_watch.py) so that none of this lists messages/ once the index is
true to it: after a call only the names that changed are read again, and
a later start that finds the folder as the index last knew it (its stamp,
folder_stamp.py) reads nothing. A spool that cannot be watched (a network
filesystem) compares the stamp at each sync and lists the folder when it
moved.

Failures: the index unavailable (IndexUnavailable) is said once and the
inbox is made from the files meanwhile; a full disk is the Spool's
no_room().
"""

import errno
import os
import shutil
import stat
import time

from .files import UMASK, NotAFile, names_in, remove_quietly
from .folder_stamp import Look, read_file, write_file
from .folder_watch import open_watch
from .index import FILE, Index, IndexUnavailable
from .inbox_markup import page_count
from .inbox_static import page_name, write_index
from .message_parts import CONVERT_TEMPORARY, TEMPORARY
from .output import warn

SETTLE_WAIT = 0.2      # the longest answerd's stop waits for the folder's stamp to settle (folder_stamp.py)
# In DIR: the stamp of messages/ when the last answerd stopped, the index true to it.
STAMP_FILE = ".answerd.index-stamp"


class SpoolIndex:
    """The index part of a Spool. Uses the Spool's no_room()."""

    def __init__(self, messages, title):
        self.messages = messages
        self.title = title
        self.index_stale = False   # index.html is older than the files
        self.db = None             # the index of the messages (index.sqlite), None while it cannot be used
        self.db_stale = False      # the index lacks rows: it is brought up to the files when it can be
        self.db_trouble = None     # why it could not be used, said once
        self.db_changes = None     # rows the last sync changed
        self.watch = None          # what changes in messages/ (folder_watch.py), None where it cannot be watched
        self.stamp_file = os.path.join(os.path.dirname(messages), STAMP_FILE)

    def watch_messages(self):
        """Begins watching messages/: before this process changes anything
        there, so that the index's stamp from the last stop can be matched
        with the folder as it was then."""
        if self.watch is None:
            self.watch = open_watch(self.messages)

    def open_index(self, start=False, retry=False):
        """Opens the index when it is not open, and brings it up to the
        files (by their names: a message put in or taken out by hand; at the
        start always). False when it cannot be used now: the inbox is then
        made from the files, and the index catches up at the next try (the
        next message, or a catch-up; not the same message's every step, each
        of which could wait for a lock)."""
        if self.db is None and self.db_trouble is not None and not (start or retry):
            return False
        try:
            if self.db is None:
                self.db = Index(self.messages, warn, own=True)
                if self.watch is not None:
                    self.db.watch_with(self.watch, read_file(self.stamp_file))
                self.db_stale = True
            if self.watch is not None and self.watch.fd is None:
                # The kernel's queue overflowed: a new watch, from one more listing on.
                self.watch = open_watch(self.messages)
                if self.watch is not None:
                    self.db.watch_with(self.watch)
            if self.db_stale or start:
                self.db_changes = self.db.sync()
                self.db_stale = False
                remove_quietly(self.stamp_file)   # true once, at the start after the stop that kept it
            self.db_trouble = None
            return True
        except IndexUnavailable as e:
            self.index_failed(e)
            return False

    def index_failed(self, e):
        if self.db is not None:
            self.db.close()
            self.db = None
        self.db_stale = True
        if str(e) != self.db_trouble:
            self.db_trouble = str(e)
            if "full" in str(e):
                self.no_room(OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), "the index not written")
            else:
                warn("%s; the inbox is made from the files until the index can be used" % e)

    def keep_stamp(self):
        """Keeps the folder's stamp, for the next start and the inbox's
        look, when nothing changed since the last sync (Index.keep_stamp).
        Returns the seconds to wait before trying again, or None."""
        if self.db is None:
            return None
        try:
            return self.db.keep_stamp()
        except IndexUnavailable:
            return None   # said by the next use of the index

    def settle_at_stop(self):
        """At a stop: the index brought up to what changed and closed, and
        the folder's stamp then kept in DIR (STAMP_FILE: closing the index
        removes its -wal and -shm files from messages/, which the stamp in
        the index could not know), after a moment's wait for the last change
        to settle when that is short. A later start then reads nothing."""
        if not self.open_index(start=True):
            return
        if self.db_changes:
            self.update_index(whole=True)
            self.open_index(start=True)
        watched = self.db.watched()
        self.db.close()
        self.db = None
        end = time.monotonic() + SETTLE_WAIT
        while watched:
            names = self.watch.take()
            if names is None or any(not n.startswith(FILE) for n in names):
                return   # something else changed meanwhile: the next start lists the folder
            try:
                look = Look(self.messages)
            except OSError:
                return
            wait = look.settled_in()
            if wait == 0 and not self.watch.pending():
                try:
                    write_file(self.stamp_file, look)
                except OSError:
                    remove_quietly(self.stamp_file)
                return
            if time.monotonic() + wait > end:
                return
            time.sleep(wait)

    def clear_temporary(self):
        """Removes what the start's sync saw of temporary files in
        messages/; where there is no index, every one found by listing."""
        if self.db is not None:
            names = list(self.db.temporary)
        else:
            try:
                names = [n for n in names_in(self.messages) if n.startswith(TEMPORARY)]
            except OSError:
                names = []
        for name in names:
            remove_temporary(os.path.join(self.messages, name))

    def pages_there(self):
        """Whether every page of the inbox is there."""
        try:
            total = self.db.count()[0] if self.db is not None else 0
        except IndexUnavailable:
            return False
        pages = page_count(total)
        return all(os.path.exists(os.path.join(self.messages, page_name(n, pages))) for n in range(1, pages + 1))

    # An empty file that says answerd stopped with nothing left to settle:
    # no log without its end, no sound file to follow. It is taken at the
    # start, so an answerd killed later leaves none.
    SETTLED = ".answerd.settled"

    def put_settled_mark(self):
        try:
            os.close(os.open(os.path.join(self.messages, self.SETTLED),
                             os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666 & ~UMASK))
        except OSError:
            pass  # the next start reads every log, as after a kill

    def take_settled_mark(self):
        try:
            os.unlink(os.path.join(self.messages, self.SETTLED))
            return True
        except OSError:
            return False

    def file_row(self, stem, retry=True):
        """Puts STEM.msg into the index as its files are now: one row."""
        if not self.open_index(retry=retry):
            return
        try:
            self.db.put(stem + ".msg")
        except IndexUnavailable as e:
            self.index_failed(e)
        except (NotAFile, OSError):
            pass  # gone meanwhile; the next sync drops its row

    def update_index(self, whole=False, retry=False):
        """Writes the inbox page from the index (from the files while the
        index cannot be used): its newest pages, or every page."""
        try:
            if self.open_index(retry=retry):
                try:
                    write_index(self.messages, self.title, self.db, whole or self.index_stale)
                    self.index_stale = False
                    return
                except IndexUnavailable as e:
                    self.index_failed(e)
            write_index(self.messages, self.title, None)
            self.index_stale = False
        except OSError as e:
            self.index_stale = True
            self.no_room(e, "index.html not rewritten")


def remove_temporary(path):
    """Removes a temporary file (a link itself; a converter's directory
    with what is in it), saying so when it cannot."""
    try:
        if os.path.basename(path).startswith(CONVERT_TEMPORARY) and stat.S_ISDIR(os.lstat(path).st_mode):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass
    except OSError as e:
        warn("cannot remove %s: %s" % (path, e.strerror))
