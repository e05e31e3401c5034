"""The index's tables (messages/.index.sqlite, index.py): their layout, one
row a message, and a row as it is read from the message's files
(message_facts.py) and given to its readers (Row).

Beside the rows, kept by triggers in the same transaction as every change
to them, so that no reader ever counts or searches the rows one by one:
the tally (how many messages, how many not played) and message_search, the
callers' numbers and names in an FTS5 table of trigrams, which finds any
piece of three characters or more through its index."""

import collections
import os
import stat

from .files import NotAFile, is_regular, names_in
from .message_facts import Message
from .message_parts import LOG, PARTS, PLAYED, REPORT, TEMPORARY, WAV

LAYOUT = 4             # PRAGMA user_version of this code's tables
_BITS = {ext: 1 << i for i, ext in enumerate(PARTS)}
MSG_BIT, WAV_BIT, LOG_BIT, PLAYED_BIT, REPORT_BIT = (_BITS[ext] for ext in (".msg", WAV, LOG, PLAYED, REPORT))

SCHEMA = """
CREATE TABLE message (
    id INTEGER PRIMARY KEY,       -- the row's number, message_search's rowid
    name BLOB NOT NULL UNIQUE,    -- NAME.msg, the file name's bytes
    at TEXT NOT NULL,             -- when the call came, YYYY-MM-DD HH:MM:SS
    seq INTEGER NOT NULL,         -- the order of calls within one second
    caller_number TEXT,           -- NULL without a record or a log
    caller_name TEXT,
    reason TEXT,
    key TEXT,                     -- the caller's key that ended the recording, '' for none
    data_bytes INTEGER NOT NULL,  -- voice data, DLE codes taken out
    format TEXT NOT NULL,
    seconds REAL NOT NULL,        -- the length a listener hears (its sound file's, once there is one)
    incomplete INTEGER NOT NULL,
    played INTEGER NOT NULL,
    wav INTEGER NOT NULL,         -- NAME.wav is there
    log INTEGER NOT NULL,         -- NAME.log is there
    report INTEGER NOT NULL,      -- NAME.report is there
    msg_size INTEGER NOT NULL,    -- what the files were when this row was made
    msg_mtime INTEGER NOT NULL,
    log_size INTEGER NOT NULL,
    log_mtime INTEGER NOT NULL,
    report_size INTEGER NOT NULL,
    report_mtime INTEGER NOT NULL
);
CREATE INDEX message_order ON message (at DESC, seq DESC, name DESC);
CREATE TABLE tally (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    messages INTEGER NOT NULL,
    unplayed INTEGER NOT NULL
);
INSERT INTO tally VALUES (1, 0, 0);
CREATE VIRTUAL TABLE message_search USING fts5(number, caller, tokenize = 'trigram');
CREATE TRIGGER message_added AFTER INSERT ON message BEGIN
    UPDATE tally SET messages = messages + 1, unplayed = unplayed + (new.played = 0);
    INSERT INTO message_search (rowid, number, caller) VALUES (new.id, new.caller_number, new.caller_name);
END;
CREATE TRIGGER message_removed AFTER DELETE ON message BEGIN
    UPDATE tally SET messages = messages - 1, unplayed = unplayed - (old.played = 0);
    DELETE FROM message_search WHERE rowid = old.id;
END;
CREATE TRIGGER message_marked AFTER UPDATE OF played ON message BEGIN
    UPDATE tally SET unplayed = unplayed - (old.played = 0) + (new.played = 0);
END;
CREATE TRIGGER message_caller AFTER UPDATE OF caller_number, caller_name ON message BEGIN
    UPDATE message_search SET number = new.caller_number, caller = new.caller_name WHERE rowid = new.id;
END;
"""
TABLES = ("message", "tally", "message_search")   # what a rebuild drops

COLUMNS = ("name at seq caller_number caller_name reason key data_bytes format seconds incomplete played wav "
           "log report msg_size msg_mtime log_size log_mtime report_size report_mtime").split()
SHOWN = 14            # the columns a Row has; the rest say what the files were
ROW_COLUMNS = ", ".join(COLUMNS[:SHOWN])
NEWEST_FIRST = "ORDER BY at DESC, seq DESC, name DESC"

# From the layout before (3: the same rows, no tally, no search table, the
# name the primary key): the rows are carried over, and the triggers fill
# the rest.
MIGRATE_FROM = 3
MIGRATION = ("DROP INDEX IF EXISTS message_order; ALTER TABLE message RENAME TO message_before;" + SCHEMA
             + "INSERT INTO message (%(c)s) SELECT %(c)s FROM message_before ORDER BY at, seq, name;"
             + "DROP TABLE message_before;") % {"c": ", ".join(COLUMNS)}


class Row(collections.namedtuple("Row", COLUMNS[:SHOWN])):
    """One message as the index has it; name is the file name (a str, as
    os.listdir gives it)."""

    @property
    def stem(self):
        return self.name[:-len(".msg")]

    def caller(self):
        """The caller as the listing shows it: "NUMBER NAME", or None
        without a record or a log."""
        if self.caller_number is None:
            return None
        return "%s %s" % (self.caller_number, self.caller_name) if self.caller_name else self.caller_number

    def file(self, ext):
        """The message's file with this ending, when it is there."""
        if ext == ".msg" or (ext == ".wav" and self.wav) or (ext == ".log" and self.log):
            return self.stem + ext
        return None


def make_row(values):
    return Row(os.fsdecode(values[0]), *values[1:])


def _stamp(st):
    return (st.st_size, st.st_mtime_ns) if st is not None else (0, 0)


def _lstat(path):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st if stat.S_ISREG(st.st_mode) else None


def stamps_of(folder, stem):
    """What the files a row is read from are now: NAME.msg, NAME.log, NAME.report."""
    return tuple(v for ext in (".msg", LOG, REPORT) for v in _stamp(_lstat(os.path.join(folder, stem + ext))))


def read_facts(folder, name):
    """The row of values for the message NAME.msg, from its files. Raises
    NotAFile or OSError when the message cannot be read."""
    m = Message(folder, name)
    call = m.call
    stamps = stamps_of(folder, m.stem)
    return (os.fsencode(name), m.order[0], m.order[1],
            call.number if call else None, call.name if call else None,
            call.reason() if call else None, call.key() if call else None,
            m.nbytes, m.format, m.seconds, int(bool(m.incomplete)),
            int(is_regular(os.path.join(folder, m.stem + PLAYED))), int(bool(m.wav)), int(bool(m.log)),
            int(is_regular(os.path.join(folder, m.stem + REPORT))), *stamps)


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
                rows.append(make_row(read_facts(folder, name)[:SHOWN]))
            except (NotAFile, OSError, ValueError):
                pass   # not a message that can be read (the listing says which)
    rows.sort(key=lambda r: (r.at, r.seq, r.name), reverse=True)
    return rows


def found_in(folder, temporary=None):
    """{stem: the PARTS bits there are} of the message files in folder, read
    entry by entry: a large spool's names are never all held at once. The
    names of temporary files (TEMPORARY) go to the list `temporary`."""
    found = {}
    for name in names_in(folder):
        if name.startswith("."):
            if temporary is not None and name.startswith(TEMPORARY):
                temporary.append(name)
            continue
        stem, bit = part_of(name)
        if bit:
            found[stem] = found.get(stem, 0) | bit
    return found


def part_of(name):
    """(stem, its PARTS bit) of a message's file name; (None, 0) for any
    other name."""
    stem, dot, ext = name.rpartition(".")
    bit = _BITS.get(dot + ext)
    return (stem, bit) if bit and stem and not name.startswith(".") else (None, 0)


def parts_there(folder, stem):
    """The PARTS bits of the files of STEM there are now (by name, as
    found_in has them)."""
    return sum(bit for ext, bit in _BITS.items() if os.path.lexists(os.path.join(folder, stem + ext)))

