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
names, a full one (at a start) also each file's size and time.

Failures: IndexUnavailable when the index cannot be used now (index_file.py);
the caller carries on without it and tries again later.
"""

import os

from . import deleted
from .files import UMASK, NotAFile, is_regular
from .index_file import FILE, IndexUnavailable
from .index_query import IndexReading
from .index_rows import COLUMNS, LOG_BIT, MSG_BIT, PLAYED_BIT, REPORT_BIT, WAV_BIT, found_in, read_facts, stamps_of
from .message_parts import PLAYED, delete_files, message_stem

BATCH = 500            # rows read from the files that are written in one go

__all__ = ["FILE", "Index", "IndexUnavailable", "delete_files"]


class Index(IndexReading):
    """The index of one messages/ folder. Opening it makes it usable:
    created when missing, rebuilt when damaged or of another layout. Its
    reading is IndexReading's (index_query.py)."""

    # -- keeping it true to the files

    def sync(self, full=False):
        """Brings the index up to the files: rows for messages added by
        hand, none for messages removed, marks and sound files as they are
        now. Quick: names only; full (and after a rebuild): every file's
        size and time too, so a file changed by hand is read again. Returns
        the number of rows changed."""
        return self._run(self._sync, full or self.rebuilt)

    def _sync(self, full):
        try:
            found = found_in(self.folder)
        except OSError as e:
            raise IndexUnavailable("%s: %s" % (self.folder, e.strerror)) from None
        self.odd = []
        changes, gone = [], []
        # The rows one at a time, each against what is there; what is left
        # of `found` is new.
        for r in self.db.execute("SELECT name, played, wav, log, report, msg_size, msg_mtime, log_size, "
                                 "log_mtime, report_size, report_mtime FROM message"):
            name = os.fsdecode(r[0])
            stem = name[:-len(".msg")]
            bits = found.pop(stem, 0)
            if not bits & MSG_BIT:
                gone.append(name)
                continue
            now = tuple(int(bool(bits & bit)) for bit in (PLAYED_BIT, WAV_BIT, LOG_BIT, REPORT_BIT))
            if r[1:5] == now:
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
        self.rebuilt = False
        return count + len(changes) + len(gone)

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
