"""The index of the messages: their facts in an SQLite database,
messages/.index.sqlite, so that the listing, the pages and the served inbox
read one row a message instead of every file.

The files stay the truth. A message is its NAME.msg (with NAME.log,
NAME.wav and NAME.report, answer's record of its call, beside it; a row's
facts are read by message_facts.py); the owner's mark that it was played is
a file too, NAME.played; a deletion removes the files, or sets them aside
in messages/deleted/ (deleted.py), out of the index. The index is only
a copy of what they say, made anew whenever it cannot be trusted
(index_file.py), and when it is older than a file it describes. A file put
in or taken out by hand is found at the next sync(); a quick one compares
names, a full one also each file's size and time. A quick sync lists the
folder only when it changed since the index was last true to it (its
stamp, folder_stamp.py); given a watch (folder_watch.py), it reads only the
names that changed.

Failures: IndexUnavailable when the index cannot be used now (index_file.py);
the caller carries on without it and tries again later.
"""

import os
import sqlite3

from . import deleted, folder_stamp
from .files import UMASK, NotAFile, is_regular
from .index_file import FILE, IndexUnavailable
from .index_query import IndexReading
from .index_rows import (COLUMNS, LOG_BIT, MSG_BIT, PLAYED_BIT, REPORT_BIT, WAV_BIT, found_in, part_of, parts_there,
                         read_facts, stamps_of)
from .message_parts import PLAYED, TEMPORARY, delete_files, message_stem

BATCH = 500            # rows read from the files that are written in one go
# What a sync compares of a row with the files: the marks, then the files' stamps.
_CHECKED = "played, wav, log, report, msg_size, msg_mtime, log_size, log_mtime, report_size, report_mtime"

__all__ = ["FILE", "Index", "IndexUnavailable", "delete_files"]


class Index(IndexReading):
    """The index of one messages/ folder. Opening it makes it usable:
    created when missing, rebuilt when damaged or of another layout. Its
    reading is IndexReading's (index_query.py)."""

    # -- keeping it true to the files

    watch = None           # a FolderWatch on the folder (folder_watch.py), when one is given
    _watched = False       # the rows were true to the files since the watch began
    temporary = ()         # names of temporary files the last listing saw (message_parts.TEMPORARY)
    _temporary = frozenset()   # those the syncs saw that may still be there
    _known = None

    def watch_with(self, watch, known=None):
        """Takes what changed from watch (a FolderWatch begun before the
        folder was last changed by this process), so that a sync reads only
        the files whose names changed. `known`: a stamp of the folder at a
        moment the rows were true to it, besides the one the index keeps."""
        self.watch, self._watched, self._known = watch, False, known

    def sync(self, full=False):
        """Brings the index up to the files: rows for messages added by
        hand, none for messages removed, marks and sound files as they are
        now. Quick: names only, and nothing at all when the folder is as
        the index last knew it (folder_stamp.py), or only the names a watch
        says changed; full (and after a rebuild): every file's size and time
        too, so a file changed by hand is read again. Returns the number of
        rows changed."""
        return self._run(self._sync, full or self.rebuilt)

    def _sync(self, full):
        self.temporary = []
        look = self._look()
        watch = self.watch if self.watch is not None and self.watch.fd is not None else None
        if watch is not None and not full:
            first = self._first_look(watch)
            if not self._watched and first in (folder_stamp.stored(self.db), self._known):
                self._watched = True
            if self._watched:
                names = watch.take()
                if names is not None:
                    count = self._sync_names(names)
                    self._temporary = self._temporary | {n for n in names if n.startswith(TEMPORARY)}
                    self._keep_stamp(look)
                    return count
            self._watched = False
        elif not full and folder_stamp.stored(self.db) == look.stamp:
            return 0
        if watch is not None and watch.take() is not None:
            self._watched = True   # what it says from now on is after this listing
        count = self._sync_listed(full, self.temporary)
        self._temporary = set(self.temporary)
        self._keep_stamp(look)
        self.rebuilt = False
        return count

    def _look(self):
        try:
            return folder_stamp.Look(self.folder)
        except OSError as e:
            raise IndexUnavailable("%s: %s" % (self.folder, e.strerror)) from None

    @staticmethod
    def _first_look(watch):
        st = watch.first
        return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)

    def _keep_stamp(self, look):
        """Keeps the folder's stamp as look saw it, the rows being true to
        it, unless a temporary file the syncs saw is still there or a .msg
        that is no message (the next start must list the folder, to remove
        the one and to say the other). False when none was kept."""
        if look.settled_in() > 0 or not self._clean():
            return False
        if folder_stamp.stored(self.db) == look.stamp:
            return True
        try:
            with self._write():
                return folder_stamp.store(self.db, look)
        except sqlite3.OperationalError:
            return False   # a reader that cannot write, or a lock held long: the next sync lists

    def _clean(self):
        """Whether no temporary file the syncs saw is still there, nor a
        .msg that is no message."""
        self._temporary = {n for n in self._temporary if os.path.lexists(os.path.join(self.folder, n))}
        return not self._temporary and not self.odd

    def watched(self):
        """Whether the rows are true to the folder but for what the watch
        has not told yet, and the folder holds nothing that needs a listing
        (_clean)."""
        watch = self.watch
        return self._watched and watch is not None and watch.fd is not None and self._clean()

    def keep_stamp(self):
        """Keeps the folder's stamp when the watch has seen nothing since
        the last sync: the rows are then true to the folder as it is now.
        Returns the seconds to wait before the folder's last change has
        settled and this can be tried again; None when the stamp is kept, or
        a sync must come first, or there is no watch."""
        def keep():
            watch = self.watch
            if not self._watched or watch is None or watch.fd is None:
                return None
            look = self._look()
            if watch.pending():
                return None   # for the next sync
            wait = look.settled_in()
            if wait > 0:
                return wait
            self._keep_stamp(look)
            return None
        return self._run(keep)

    def _sync_listed(self, full, temporary):
        try:
            found = found_in(self.folder, temporary)
        except OSError as e:
            raise IndexUnavailable("%s: %s" % (self.folder, e.strerror)) from None
        self.odd = []
        changes, gone = [], []
        # The rows one at a time, each against what is there; what is left
        # of `found` is new.
        for r in self.db.execute("SELECT name, %s FROM message" % _CHECKED):
            name = os.fsdecode(r[0])
            stem = name[:-len(".msg")]
            bits = found.pop(stem, 0)
            if not bits & MSG_BIT:
                # Filed since the listing (by another process): still there.
                if not os.path.lexists(os.path.join(self.folder, name)):
                    gone.append(name)
                continue
            if r[1:5] == _marks(bits):
                if not full or tuple(r[5:]) == stamps_of(self.folder, stem):
                    continue
            self._read_row(name, True, changes, gone)
        count = len(changes) + len(gone)
        self._store(changes, gone)
        changes, gone = [], []
        for stem, bits in found.items():
            if bits & MSG_BIT:
                self._read_row(stem + ".msg", False, changes, gone)
                if len(changes) >= BATCH:   # a rebuild of a large spool: never all of it in memory
                    count += len(changes)
                    self._store(changes, [])
                    changes = []
        self._store(changes, gone)
        return count + len(changes) + len(gone)

    def _sync_names(self, names):
        """Brings the rows of the messages these file names belong to up
        to their files (by name, as a quick sync)."""
        changes, gone = [], []
        for stem in sorted({part_of(n)[0] for n in names} - {None}):
            name = stem + ".msg"
            r = self.db.execute("SELECT %s FROM message WHERE name = ?" % _CHECKED, (os.fsencode(name),)).fetchone()
            bits = parts_there(self.folder, stem)
            if not bits & MSG_BIT:
                if r is not None:
                    gone.append(name)
            elif r is None or tuple(r[:4]) != _marks(bits):
                self._read_row(name, r is not None, changes, gone)
        self._store(changes, gone)
        return len(changes) + len(gone)

    def _read_row(self, name, have, changes, gone):
        """Reads NAME.msg's row from its files into changes; one that is no
        longer a message that can be read goes to gone (when it has a row)."""
        try:
            changes.append(read_facts(self.folder, name))
        except (NotAFile, OSError, ValueError) as e:
            if isinstance(e, NotAFile):
                self.odd.append((name, str(e)))
            if have:
                gone.append(name)

    def _store(self, changes, gone):
        if changes or gone:
            with self._write():
                self.db.executemany("DELETE FROM message WHERE name = ?", [(os.fsencode(n),) for n in gone])
                self._put_rows(changes)

    def _put_rows(self, rows):
        # A row read again is updated where it is: its number stays.
        self.db.executemany("INSERT INTO message (%s) VALUES (%s) ON CONFLICT (name) DO UPDATE SET %s"
                            % (", ".join(COLUMNS), ", ".join("?" * len(COLUMNS)),
                               ", ".join("%s = excluded.%s" % (c, c) for c in COLUMNS[1:])), rows)

    def put(self, name):
        """Reads the message NAME.msg from its files into its row (a new
        message, or one whose sound file or log has changed). Raises
        NotAFile or OSError when it cannot be read, and IndexUnavailable."""
        facts = read_facts(self.folder, name)

        def put():
            with self._write():
                self._put_rows([facts])
        self._run(put)

    # -- the owner's marks and deletions: files first, then the row

    def mark_played(self, name):
        """Marks NAME.msg played: NAME.played, then its row. False when
        there is no such message."""
        stem = message_stem(name)
        if stem is None or not is_regular(os.path.join(self.folder, stem + ".msg")):
            return False
        path = os.path.join(self.folder, stem + PLAYED)
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o666 & ~UMASK)
            os.close(fd)
        except FileExistsError:
            pass
        self._run(self._set_played, stem + ".msg")
        return True

    def _set_played(self, name, played=1):
        with self._write():
            self.db.execute("UPDATE message SET played = ? WHERE name = ?", (played, os.fsencode(name)))

    def mark_new(self, name):
        """Marks NAME.msg not played again: NAME.played removed, then its
        row. False when there is no such message. Raises OSError when the
        mark cannot be removed."""
        stem = message_stem(name)
        if stem is None or not is_regular(os.path.join(self.folder, stem + ".msg")):
            return False
        try:
            os.unlink(os.path.join(self.folder, stem + PLAYED))
        except FileNotFoundError:
            pass
        self._run(self._set_played, stem + ".msg", 0)
        return True

    def delete(self, name):
        """delete_files(), then the row. Raises what it raises, and
        IndexUnavailable when the files are gone but the row stays (the
        next sync drops it)."""
        gone = delete_files(self.folder, name)
        stem = message_stem(name)
        if stem is not None:
            self._run(self._drop, stem + ".msg")
        return gone

    def set_aside(self, name):
        """deleted.set_aside(), then the row. Raises what it raises, and
        IndexUnavailable as delete()."""
        moved = deleted.set_aside(self.folder, name)
        stem = message_stem(name)
        if stem is not None:
            self._run(self._drop, stem + ".msg")
        return moved

    def restore(self, name):
        """deleted.restore(), then the message's row. Raises what it
        raises, and IndexUnavailable when the files are back but the row is
        not (the next sync makes it)."""
        moved = deleted.restore(self.folder, name)
        if moved:
            try:
                self.put(moved[0])
            except (NotAFile, OSError):
                pass   # the next sync finds it by its name, and says what it is
        return moved

    def _drop(self, name):
        with self._write():
            self.db.execute("DELETE FROM message WHERE name = ?", (os.fsencode(name),))


def _marks(bits):
    """A row's played, wav, log, report as the PARTS bits found say."""
    return tuple(int(bool(bits & bit)) for bit in (PLAYED_BIT, WAV_BIT, LOG_BIT, REPORT_BIT))
