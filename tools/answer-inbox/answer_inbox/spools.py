"""The spools the inbox serves, as one inbox: each DIR's messages/ and its
index, newest first across all of them, each message with its line (the
name of its DIR).

Only what an index lists is ever opened or acted on, by the name the index
has, in its own messages/ folder, never through a link and only as a plain
file with no other name (a hard link could be to a file elsewhere): a
request names a line by its number and a message by its name, and whatever
else it names is not there. So is a blocked call's trace, by the name its
line's calls log gives it, while the call is among the last ones shown.
An index that cannot be used now (locked, its disk full) leaves its line
out of the page with a note, and is tried again at the next request.
A delete sets the message aside in messages/deleted/ (answer_service's
deleted.py); a restore takes back only a message that folder holds, by its
name there, never over one in the list.

Each spool's index has one connection that writes (the marks, the
deletions, the syncs), one user at a time, and connections that only read,
one for each request that reads at once: the database is in WAL mode, so a
page is read while a sync or answerd writes, never waiting for them. A sync
lists the folder only when the folder has changed since the last one (its
stamp, answer_service's folder_stamp.py: the same rule answerd keeps), so an
inbox nobody changes costs a look at each folder. The inbox's own marks and
deletions change the folder too, and are listed once at the next sync: a
change by hand in the same tick of the folder's clock would look the same.
"""

import os
import stat
import threading
import urllib.parse

from answer_service import deleted
from answer_service.folder_stamp import Look
from answer_service.index import Index, IndexUnavailable
from answer_service.message_parts import REPORT
from answer_service.record import read_record
from answer_service.screening import CALLS_LOG, Blocked

from . import paging

READER_CACHE_KIB = 256   # the database a reading connection keeps in memory

TYPES = {".wav": "audio/wav", ".log": "text/plain; charset=utf-8", ".msg": "application/octet-stream"}


def settled(look):
    """look's stamp when no later change can share its times (folder_stamp.py):
    one a sync may skip the folder for while it stays so. Else None."""
    return look.stamp if look is not None and look.settled_in() == 0 else None


class Spool:
    def __init__(self, directory, warn):
        self.dir = os.path.abspath(directory)
        self.line = os.path.basename(self.dir.rstrip("/")) or self.dir
        self.folder = os.path.join(self.dir, "messages")
        self.warn = warn
        self.lock = threading.Lock()   # the writing connection: one user at a time
        self.index = None
        self.ready = False             # the index was opened and synced once
        self.trouble = None            # why the index could not be used last time
        self.seen = None               # the folder's stamp at the last sync, when settled then
        self._blocked = (None, None)   # (the calls log's stamp, its Blocked)
        self._readers = []             # reading connections not in use
        self._readers_lock = threading.Lock()
        self._records = {}             # a shown call's trace -> answer's record of it

    def use(self, fn, *args):
        """fn(index, *args) under the lock; IndexUnavailable when the index
        cannot be used now (remembered in trouble, said once)."""
        with self.lock:
            try:
                if self.index is None:
                    if not os.path.isdir(self.folder):
                        raise IndexUnavailable("%s: no messages yet" % self.folder)
                    self.index = Index(self.folder, self.warn)
                    # Of this code's layout and not new: readers read it, whatever the sync does.
                    self.ready = self.ready or not self.index.rebuilt
                    # Its opening may have made the index's own files: not a change to sync for.
                    opened = self.look()
                    self.index.sync(full=True)
                    self.seen = settled(opened)
                    self.ready = True
                result = fn(self.index, *args)
            except IndexUnavailable as e:
                if self.index is not None:
                    self.index.close()
                    self.index = None
                self._trouble(e)
                raise
            self.trouble = None
            return result

    def read(self, fn, *args):
        """fn(a reading connection's index, *args), never waiting for the
        writing one once the index is there. IndexUnavailable as use()."""
        if not self.ready:
            self.use(lambda ix: None)
        with self._readers_lock:
            ix = self._readers.pop() if self._readers else None
        try:
            if ix is None:
                ix = Index(self.folder, self.warn, cache_kib=READER_CACHE_KIB)
            result = fn(ix, *args)
        except IndexUnavailable as e:
            if ix is not None:
                ix.close()
            self._trouble(e)
            raise
        with self._readers_lock:
            self._readers.append(ix)
        return result

    def _trouble(self, e):
        if str(e) != self.trouble:
            self.warn(str(e))
        self.trouble = str(e)

    def look(self):
        """The folder as one look sees it now (a folder_stamp.Look), or
        None when it cannot be read."""
        try:
            return Look(self.folder)
        except OSError:
            return None

    def sync(self):
        """A quick sync when the folder has changed since the last one."""
        look = self.look()
        if look is not None and self.seen is not None and look.stamp == self.seen:
            return
        if self.index is None:
            self.use(lambda ix: None)   # its opening syncs every file
            return
        self.use(lambda ix: ix.sync())
        self.seen = settled(look)   # the look from before: a change made during the sync is found next time

    def blocked(self):
        """The line's blocked calls (a screening.Blocked), read again only
        when its calls log has changed."""
        try:
            st = os.lstat(os.path.join(self.folder, CALLS_LOG))
            stamp = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_mode)
        except OSError:
            stamp = None
        with self.lock:
            if self._blocked[1] is None or self._blocked[0] != stamp:
                self._blocked = (stamp, Blocked(self.folder, self.warn))
                self._records = {}
            return self._blocked[1]

    def call_record(self, log):
        """answer's record (a CallRecord) of the blocked or screened call
        shown whose trace is LOG, kept beside it as STEM.report; None for a
        call not shown, or one without a record."""
        if not _blocked_trace(self, log) or not log.endswith(".log") or "/" in log or log.startswith("."):
            return None
        with self.lock:
            if log not in self._records:
                try:
                    record = read_record(os.path.join(self.folder, log[:-len(".log")] + REPORT))
                except OSError:
                    record = None
                self._records[log] = record if record is not None and record.found else None
            return self._records[log]


def _blocked_trace(spool, name):
    """Whether NAME is the trace of one of the blocked or screened calls
    shown."""
    calls = spool.blocked()
    return any(log == name for _, _, log in calls.last + calls.screened.last)


class Spools:
    def __init__(self, directories, warn):
        self.spools = [Spool(d, warn) for d in directories]
        self.several = len(self.spools) > 1

    def __iter__(self):
        return iter(self.spools)

    def sync(self):
        """Catches up with files put in or taken out by hand (or filed by
        an answerd that does not index), in the folders that changed."""
        for spool in self.spools:
            try:
                spool.sync()
            except IndexUnavailable:
                pass

    def counts(self, search=None):
        """(messages, of them new, lines left out with why), of the search's."""
        total, new, trouble = 0, 0, []
        for spool in self.spools:
            try:
                n, unplayed = spool.read(lambda ix: ix.count(search))
            except IndexUnavailable as e:
                trouble.append((spool.line, str(e)))
                continue
            total += n
            new += unplayed
        return total, new, trouble

    def page(self, place=paging.FIRST, search=None):
        """The paging.Page at place (a paging.Place)."""
        return paging.pages_at(self, place, search, self.counts(search))

    def status(self):
        """(messages, new, the newest one's line and name, the name's bytes
        percent-encoded): what the page's refresh compares."""
        total, new, _ = self.counts()
        rows = paging.newest(self)
        if not rows:
            return total, new, ""
        line, row = rows[0]
        return total, new, "%d/%s" % (line, urllib.parse.quote(os.fsencode(row.name), safe=""))

    def listed(self, line, name):
        """(the spool, the row) of message NAME (its .msg) that the index
        of that line lists, or (spool or None, None)."""
        spool = self.spool(line)
        if spool is None or not name.endswith(".msg") or "/" in name:
            return spool, None
        try:
            return spool, spool.read(lambda ix: ix.get(name))
        except ValueError:   # a name that cannot be a file's
            return spool, None

    def spool(self, line):
        try:
            n = int(line)
        except (TypeError, ValueError):
            return None
        return self.spools[n] if 0 <= n < len(self.spools) and str(n) == line else None

    def open_file(self, line, name):
        """(fd, size, type) of a message's file that its index lists, or of
        the trace of one of the blocked calls shown; otherwise None. The
        caller closes fd."""
        stem, dot, ext = name.rpartition(".")
        if not dot or "." + ext not in TYPES or "/" in name:
            return None
        try:
            spool, row = self.listed(line, stem + ".msg")
        except IndexUnavailable:
            spool, row = self.spool(line), None
        if spool is None:
            return None
        if (row is None or row.file("." + ext) != name) and not (ext == "log" and _blocked_trace(spool, name)):
            return None
        try:
            fd = os.open(os.path.join(spool.folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
            os.close(fd)
            return None
        return fd, st.st_size, TYPES["." + ext]

    def mark_played(self, line, name):
        spool, row = self.listed(line, name)
        return row is not None and spool.use(lambda ix: ix.mark_played(row.name))

    def mark_new(self, line, name):
        """Whether message NAME of a line is there, marked new again.
        Raises OSError, IndexUnavailable."""
        spool, row = self.listed(line, name)
        return row is not None and spool.use(lambda ix: ix.mark_new(row.name))

    def delete(self, line, name):
        """The files set aside ([] when the message was gone already); None
        for a line that is not there. Raises OSError, deleted.Refused,
        IndexUnavailable."""
        spool, row = self.listed(line, name)
        if spool is None:
            return None
        return spool.use(lambda ix: ix.set_aside(row.name)) if row is not None else []

    def deleted_messages(self):
        """[(line number, spool, [(NAME, when set aside or None)])] of the
        messages set aside, each line's the last set aside first."""
        return [(i, spool, deleted.listing(spool.folder)) for i, spool in enumerate(self.spools)]

    def restore(self, line, name):
        """The files moved back into the list; None for a line, or a
        message in its deleted/, that is not there. Raises
        deleted.Refused (a message of that name is in the list), OSError,
        IndexUnavailable."""
        spool = self.spool(line)
        if spool is None or not name.endswith(".msg") or "/" in name:
            return None
        return spool.use(lambda ix: ix.restore(name))

    def number_of(self, line, name=None, call=None):
        """(the spool, the caller's number) of message NAME of a line, or
        of the blocked or screened call shown whose trace is CALL: the number
        its index or its record has, never one a request gives. None for a
        line, a message or a call that is not there. Raises
        IndexUnavailable."""
        if call is not None:
            spool = self.spool(line)
            record = spool.call_record(call) if spool is not None else None
            return (spool, record.number) if record is not None else None
        spool, row = self.listed(line, name)
        return (spool, row.caller_number) if row is not None else None
