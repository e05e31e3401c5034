"""The index of the messages: their facts in an SQLite database,
messages/.index.sqlite, so that the listing, the pages and the served inbox
read one row a message instead of every file.

The files stay the truth. A message is its NAME.msg (with NAME.log and
NAME.wav beside it); the owner's mark that it was played is a file too,
NAME.played, and a deletion removes the files. The index is only a copy of
what they say, made anew whenever it cannot be trusted: when it is missing,
damaged (not a database, or a page of it broken), of another layout than
this code's, or older than a file it describes. A file put in or taken out
by hand is found at the next sync(); a quick one compares names, a full one
(at a start) also each file's size and time.

The database is in WAL mode, so that readers (the served inbox, a listing)
never wait for the writer and the writer never waits for them; every
connection waits up to BUSY_TIMEOUT for a lock before it gives up. A WAL
reader writes to the -shm file (and creates the -wal file when it is not
there), so whoever may read the index must be able to write those and the
directory: the database is created writable by the group of the directory
it is in whenever that group may write the directory (it marks and deletes
messages), and SQLite gives its -wal and -shm files the database's
permissions.

Failures: IndexUnavailable when the index cannot be used now (locked for
longer than BUSY_TIMEOUT, the disk full, no permission); the caller carries
on without it and tries again later. Damage is mended here, by a rebuild,
and never raised.
"""

import collections
import os
import sqlite3
import stat

from .files import UMASK, NotAFile, is_regular, names_in
from .formats import DEFAULT, seconds
from .message_parts import PARTS, PLAYED, delete_files, message_stem

FILE = ".index.sqlite"
LAYOUT = 2             # PRAGMA user_version of this code's tables
BUSY_TIMEOUT = 5.0     # seconds a connection waits for another one's lock
_BITS = {ext: 1 << i for i, ext in enumerate(PARTS)}
_MSG, _WAV, _LOG, _PLAYED = (_BITS[ext] for ext in PARTS)
BATCH = 500            # rows read from the files that are written in one go
DAMAGED = ("SQLITE_CORRUPT", "SQLITE_NOTADB")

_SCHEMA = """
CREATE TABLE message (
    name BLOB PRIMARY KEY,        -- NAME.msg, the file name's bytes
    at TEXT NOT NULL,             -- when the call came, YYYY-MM-DD HH:MM:SS
    seq INTEGER NOT NULL,         -- the order of calls within one second
    caller_number TEXT,           -- NULL without a log
    caller_name TEXT,
    reason TEXT,
    key TEXT,
    data_bytes INTEGER NOT NULL,  -- voice data, DLE codes taken out
    format TEXT NOT NULL,
    seconds REAL NOT NULL,        -- the length a listener hears (its sound file's, once there is one)
    incomplete INTEGER NOT NULL,
    played INTEGER NOT NULL,
    wav INTEGER NOT NULL,         -- NAME.wav is there
    log INTEGER NOT NULL,         -- NAME.log is there
    msg_size INTEGER NOT NULL,    -- what the files were when this row was made
    msg_mtime INTEGER NOT NULL,
    log_size INTEGER NOT NULL,
    log_mtime INTEGER NOT NULL
);
CREATE INDEX message_order ON message (at DESC, seq DESC, name DESC);
"""

_COLUMNS = ("name at seq caller_number caller_name reason key data_bytes format seconds incomplete played wav "
            "log msg_size msg_mtime log_size log_mtime").split()
_SHOWN = 14            # the columns a Row has; the rest say what the files were
_ROW_COLUMNS = ", ".join(_COLUMNS[:_SHOWN])
_NEWEST_FIRST = "ORDER BY at DESC, seq DESC, name DESC"


class IndexUnavailable(Exception):
    """The index cannot be used now; the text says why."""


class Row(collections.namedtuple("Row", _COLUMNS[:_SHOWN])):
    """One message as the index has it; name is the file name (a str, as
    os.listdir gives it)."""

    @property
    def stem(self):
        return self.name[:-len(".msg")]

    def caller(self):
        """The caller as the listing shows it: "NUMBER NAME", or None
        without a log."""
        if self.caller_number is None:
            return None
        return "%s %s" % (self.caller_number, self.caller_name) if self.caller_name else self.caller_number

    def file(self, ext):
        """The message's file with this ending, when it is there."""
        if ext == ".msg" or (ext == ".wav" and self.wav) or (ext == ".log" and self.log):
            return self.stem + ext
        return None


def _row(values):
    return Row(os.fsdecode(values[0]), *values[1:])


def _stamp(st):
    return (st.st_size, st.st_mtime_ns) if st is not None else (0, 0)


def _lstat(path):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st if stat.S_ISREG(st.st_mode) else None


def read_facts(folder, name):
    """The row of values for the message NAME.msg, from its files. Raises
    NotAFile or OSError when the message cannot be read."""
    from .listing import Message   # the spool's reader; it does not import this module
    m = Message(folder, name)
    stem = m.stem
    msg = _lstat(m.path)
    log = _lstat(os.path.join(folder, stem + ".log"))
    call = m.call
    fmt = getattr(m, "format", None) or DEFAULT
    length = getattr(m, "seconds", None)
    return (os.fsencode(name), m.order[0], m.order[1],
            call.number if call else None, call.name if call else None,
            call.reason() if call else None, call.key() if call else None,
            m.nbytes, fmt, seconds(m.nbytes, fmt) if length is None else length, int(bool(m.incomplete)),
            int(is_regular(os.path.join(folder, stem + PLAYED))), int(bool(m.wav)), int(bool(m.log)),
            *_stamp(msg), *_stamp(log))


def rows_from_files(folder):
    """Every message's row read from its files, newest first: the index's
    view without the index, for when it cannot be used. Reads every
    message."""
    rows = []
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return rows
    for name in names:
        if name.endswith(".msg") and not name.startswith("."):
            try:
                rows.append(_row(read_facts(folder, name)[:_SHOWN]))
            except (NotAFile, OSError, ValueError):
                pass   # not a message that can be read (the listing says which)
    rows.sort(key=lambda r: (r.at, r.seq, r.name), reverse=True)
    return rows


def _found(folder):
    """{stem: the PARTS bits there are} of the message files in folder, read
    entry by entry: a large spool's names are never all held at once."""
    found = {}
    for name in names_in(folder):
        if name.startswith("."):
            continue
        stem, dot, ext = name.rpartition(".")
        bit = _BITS.get(dot + ext)
        if bit and stem:
            found[stem] = found.get(stem, 0) | bit
    return found


class Index:
    """The index of one messages/ folder. Opening it makes it usable:
    created when missing, rebuilt when damaged or of another layout."""

    def __init__(self, folder, warn=None, own=False):
        self.folder = folder
        self.own = own         # the spool's service: an index it cannot write is made anew
        self.path = os.path.join(folder, FILE)
        self.warn = warn or (lambda text: None)
        self.db = None
        self.rebuilt = False   # the last open had to make the index anew
        self.odd = []          # [(name, what it is)]: .msg entries the last sync could not read as messages
        self._open()

    # -- opening, and mending what cannot be trusted

    def _open(self):
        self.rebuilt = False
        try:
            self.db = self._connect()
            self._check_layout()
        except sqlite3.DatabaseError as e:
            if self.own and getattr(e, "sqlite_errorname", "").startswith("SQLITE_READONLY"):
                # Made by someone else (root's --list, say) and not the
                # service's to write: only a copy of the files.
                self.warn("%s is not writable here (%s); made anew from the message files" % (self.path, e))
                self._remake()
                return
            if not self._damaged(e):
                self.close()
                raise IndexUnavailable(self._why(e)) from None
            self.warn("%s is damaged (%s); made anew from the message files" % (self.path, e))
            self._remake()

    def _connect(self):
        self._create_file()
        db = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, isolation_level=None, check_same_thread=False)
        try:
            db.execute("PRAGMA journal_mode=WAL").fetchone()
            db.execute("PRAGMA synchronous=NORMAL")   # WAL stays consistent; a power cut may lose the last row
            # A small write-ahead log, folded in often and cut back after:
            # the spool may be on a small disk.
            db.execute("PRAGMA wal_autocheckpoint=100")
            db.execute("PRAGMA journal_size_limit=1048576")
        except sqlite3.DatabaseError:
            db.close()
            raise
        return db

    def _create_file(self):
        """Creates the database file, when it is not there, with the
        permissions its readers need; a link in its place is removed (the
        index is this folder's own, and SQLite would follow it)."""
        try:
            if stat.S_ISLNK(os.lstat(self.path).st_mode):
                os.unlink(self.path)
        except FileNotFoundError:
            pass
        except OSError as e:
            raise IndexUnavailable("%s: %s" % (self.path, e.strerror)) from None
        mode = 0o666 & ~UMASK
        try:
            folder = os.stat(self.folder)
        except OSError as e:
            raise IndexUnavailable("%s: %s" % (self.folder, e.strerror)) from None
        if folder.st_mode & 0o020:
            mode |= 0o060   # the group may change the spool: it reads and writes the index
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
        except FileExistsError:
            return
        except OSError as e:
            raise IndexUnavailable("cannot create %s: %s" % (self.path, e.strerror)) from None
        try:
            os.fchmod(fd, mode)   # the umask would take the group's write away
            try:
                os.fchown(fd, -1, folder.st_gid)
            except OSError:
                pass  # not a member of the folder's group: the creator's group stays
        finally:
            os.close(fd)

    def _check_layout(self):
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        if version == LAYOUT:
            return
        if version != 0:
            self.warn("%s has another layout (%d, this is %d); made anew from the message files"
                      % (self.path, version, LAYOUT))
        try:
            self.db.executescript("BEGIN IMMEDIATE; DROP TABLE IF EXISTS message;" + _SCHEMA
                                  + "PRAGMA user_version=%d; COMMIT;" % LAYOUT)
        except sqlite3.DatabaseError:
            if self.db.in_transaction:
                self.db.execute("ROLLBACK")
            raise
        self.rebuilt = True

    def _remake(self):
        self.close()
        for suffix in ("", "-wal", "-shm"):
            try:
                os.unlink(self.path + suffix)
            except FileNotFoundError:
                pass
            except OSError as e:
                raise IndexUnavailable("cannot remove the damaged %s: %s" % (self.path + suffix, e.strerror))
        try:
            self.db = self._connect()
            self._check_layout()
        except sqlite3.DatabaseError as e:
            self.close()
            raise IndexUnavailable(self._why(e)) from None
        self.rebuilt = True

    @staticmethod
    def _damaged(e):
        return getattr(e, "sqlite_errorname", "") in DAMAGED or not isinstance(e, sqlite3.OperationalError)

    def _why(self, e):
        return "%s: %s" % (self.path, e)

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None

    class _Transaction:
        def __init__(self, db):
            self.db = db

        def __enter__(self):
            self.db.execute("BEGIN IMMEDIATE")

        def __exit__(self, kind, *rest):
            if kind is None:
                self.db.execute("COMMIT")
            elif self.db.in_transaction:
                self.db.execute("ROLLBACK")

    def _write(self):
        return self._Transaction(self.db)

    def _run(self, fn, *args):
        """fn(*args), mending a damaged index once (a rebuild, then a full
        sync) and turning every other database failure into
        IndexUnavailable."""
        for attempt in (1, 2):
            if self.db is None:
                self._open()
            try:
                return fn(*args)
            except sqlite3.DatabaseError as e:
                if attempt == 2 or not self._damaged(e):
                    if not self._damaged(e) and self.db is not None and self.db.in_transaction:
                        try:
                            self.db.execute("ROLLBACK")
                        except sqlite3.DatabaseError:
                            pass
                    raise IndexUnavailable(self._why(e)) from None
                self.warn("%s is damaged (%s); made anew from the message files" % (self.path, e))
                self._remake()
                self._sync(True)
        return None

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
            found = _found(self.folder)
        except OSError as e:
            raise IndexUnavailable("%s: %s" % (self.folder, e.strerror)) from None
        self.odd = []
        changes, gone = [], []
        # The rows one at a time, each against what is there; what is left
        # of `found` is new.
        for r in self.db.execute("SELECT name, played, wav, log, msg_size, msg_mtime, log_size, log_mtime "
                                 "FROM message"):
            name = os.fsdecode(r[0])
            stem = name[:-len(".msg")]
            bits = found.pop(stem, 0)
            if not bits & _MSG:
                gone.append(name)
                continue
            now = (int(bool(bits & _PLAYED)), int(bool(bits & _WAV)), int(bool(bits & _LOG)))
            if r[1:4] == now:
                if not full:
                    continue
                stamps = _stamp(_lstat(os.path.join(self.folder, name))) + \
                    _stamp(_lstat(os.path.join(self.folder, stem + ".log")))
                if tuple(r[4:]) == stamps:
                    continue
            self._read_row(name, True, changes, gone)
        count = len(changes) + len(gone)
        self._store(changes, gone)
        changes, gone = [], []
        for stem, bits in found.items():
            if bits & _MSG:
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
        self.db.executemany("INSERT OR REPLACE INTO message (%s) VALUES (%s)"
                            % (", ".join(_COLUMNS), ", ".join("?" * len(_COLUMNS))), rows)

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

    def _set_played(self, name):
        with self._write():
            self.db.execute("UPDATE message SET played = 1 WHERE name = ?", (os.fsencode(name),))

    def delete(self, name):
        """delete_files(), then the row. Raises what it raises, and
        IndexUnavailable when the files are gone but the row stays (the
        next sync drops it)."""
        gone = delete_files(self.folder, name)
        stem = message_stem(name)
        if stem is not None:
            self._run(self._drop, stem + ".msg")
        return gone

    def _drop(self, name):
        with self._write():
            self.db.execute("DELETE FROM message WHERE name = ?", (os.fsencode(name),))

    # -- reading

    def rows(self, offset=0, limit=None, search=None):
        """The messages newest first, from offset on, at most limit of
        them; with search, only those whose caller's number or name holds
        it."""
        where, args = _search(search)
        sql = "SELECT %s FROM message %s %s LIMIT ? OFFSET ?" % (_ROW_COLUMNS, where, _NEWEST_FIRST)
        return self._run(lambda: [_row(r) for r in self.db.execute(sql, args + [-1 if limit is None else limit,
                                                                             offset])])

    def get(self, name):
        """The row of NAME.msg, or None."""
        values = self._run(lambda: self.db.execute("SELECT %s FROM message WHERE name = ?" % _ROW_COLUMNS,
                                                   (os.fsencode(name),)).fetchone())
        return _row(values) if values else None

    def count(self, search=None):
        """(messages, of them not played yet)."""
        where, args = _search(search)
        sql = "SELECT count(*), count(*) - coalesce(sum(played), 0) FROM message %s" % where
        return tuple(self._run(lambda: self.db.execute(sql, args).fetchone()))


def _search(text):
    """The WHERE clause for a search by the caller's number or name. The
    text is a parameter only; its wildcards are taken literally."""
    if not text:
        return "", []
    pattern = "%" + text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
    return "WHERE caller_number LIKE ? ESCAPE '\\' OR caller_name LIKE ? ESCAPE '\\'", [pattern, pattern]
