"""The index's database file, messages/.index.sqlite (index.py keeps its
rows): made when it is missing, with the permissions every reader needs,
and made anew when it cannot be trusted (damaged: not a database, or a page
of it broken; of another layout than this code's).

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

import os
import sqlite3
import stat

from . import folder_stamp
from .files import UMASK
from .index_rows import LAYOUT, MIGRATE_FROM, MIGRATION, SCHEMA, TABLES

FILE = ".index.sqlite"
BUSY_TIMEOUT = 5.0     # seconds a connection waits for another one's lock
DAMAGED = ("SQLITE_CORRUPT", "SQLITE_NOTADB")


class IndexUnavailable(Exception):
    """The index cannot be used now; the text says why."""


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


class IndexFile:
    """The database of one messages/ folder, open. A made-anew one is
    filled by _sync (the Index's)."""

    def __init__(self, folder, warn=None, own=False, cache_kib=None):
        self.folder = folder
        self.own = own         # the spool's service: an index it cannot write is made anew
        self.cache_kib = cache_kib   # the most of the database this connection keeps in memory, or SQLite's own
        self.path = os.path.join(folder, FILE)
        self.warn = warn or (lambda text: None)
        self.db = None
        self.rebuilt = False   # the last open had to make the index anew
        self.odd = []          # [(name, what it is)]: .msg entries the last sync could not read as messages
        self._open()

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
            # A row replaced is a row removed: its tally and search entry go too.
            db.execute("PRAGMA recursive_triggers=ON")
            if self.cache_kib is not None:
                db.execute("PRAGMA cache_size=-%d" % self.cache_kib)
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
        if version == MIGRATE_FROM:
            # The rows carried over: the files need not all be read again.
            self._change_layout(MIGRATION)
            return
        if version != 0:
            self.warn("%s has another layout (%d, this is %d); made anew from the message files"
                      % (self.path, version, LAYOUT))
        self._change_layout("".join("DROP TABLE IF EXISTS %s;" % t for t in TABLES + (folder_stamp.TABLE,)) + SCHEMA)
        self.rebuilt = True

    def _change_layout(self, script):
        try:
            self.db.executescript("BEGIN IMMEDIATE;" + script + "PRAGMA user_version=%d; COMMIT;" % LAYOUT)
        except sqlite3.DatabaseError:
            if self.db.in_transaction:
                self.db.execute("ROLLBACK")
            raise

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

    def _write(self):
        return _Transaction(self.db)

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

    def _sync(self, full):
        """Brings the rows up to the files (Index)."""
        raise NotImplementedError
