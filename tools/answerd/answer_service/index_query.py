"""Reading the index (index.py): the messages newest first, by place
(offset) or by key, the counts, and the search by caller, each through an
index of the database, so that what a page costs does not grow with the
number of messages.

A message's key is (at, seq, name): the order of the pages, unique within
one spool. walk() goes from a key to the older or the newer messages, so
a page reached by a key stays the same page however many messages come in
before it, and the far end of a large spool costs what its start does.

The search finds the messages whose caller's number or name holds the
text, as LIKE does (ASCII letters in either case), the text taken
literally: a text of three characters or more is looked up in
message_search (trigrams) and the rows it names are checked by LIKE; a
shorter one is checked row by row in the order of the pages, which stops
at the first page's end when the messages that hold it are many.

Failures: IndexUnavailable (index_file.py).
"""

import os

from .index_file import IndexFile
from .index_rows import NEWEST_FIRST, ROW_COLUMNS, make_row

OLDEST_FIRST = "ORDER BY at, seq, name"
KEY = "(at, seq, name)"
CANDIDATES = 1000      # trigram matches looked at one by one; beyond, the rows in order
CHOICES_KEPT = 16      # searches whose way is remembered by a connection


class IndexReading(IndexFile):
    """The reading side of an Index."""

    _choices = None   # {search text: its FROM, WHERE and values}: either way finds the same

    def rows(self, offset=0, limit=None, search=None):
        """The messages newest first, from offset on, at most limit of
        them; with search, only those whose caller's number or name holds
        it. An offset is passed over row by row: walk() goes by key."""
        return self._run(self._select, _Search(self, search), "", [], NEWEST_FIRST, limit, offset)

    def walk(self, key=None, older=True, limit=None, search=None, inclusive=False):
        """The messages after key ((at, seq, name bytes)) towards the older
        ones (newest first) or the newer ones (oldest first); from the
        newest or the oldest without one; the key's own message too with
        inclusive."""
        where, args = "", []
        if key is not None:
            where = " AND %s %s%s (?, ?, ?)" % (KEY, "<" if older else ">", "=" if inclusive else "")
            args = [key[0], key[1], bytes(key[2])]
        return self._run(self._select, _Search(self, search), where, args,
                         NEWEST_FIRST if older else OLDEST_FIRST, limit, 0)

    def _select(self, search, where, args, order, limit, offset):
        source, condition, search_args = search.sql()
        sql = "SELECT %s FROM %s WHERE %s%s %s LIMIT ? OFFSET ?" % (
            ", ".join("message." + c for c in ROW_COLUMNS.split(", ")), source, condition, where, order)
        values = search_args + args + [-1 if limit is None else limit, offset]
        return [make_row(r) for r in self.db.execute(sql, values)]

    def get(self, name):
        """The row of NAME.msg, or None."""
        values = self._run(lambda: self.db.execute("SELECT %s FROM message WHERE name = ?" % ROW_COLUMNS,
                                                   (os.fsencode(name),)).fetchone())
        return make_row(values) if values else None

    def count(self, search=None):
        """(messages, of them not played yet): the tally kept with the
        rows; with search, of the messages that hold it."""
        if not search:
            return tuple(self._run(lambda: self.db.execute("SELECT messages, unplayed FROM tally").fetchone()))

        def count():
            source, condition, args = _Search(self, search).sql()
            sql = "SELECT count(*), coalesce(sum(message.played = 0), 0) FROM %s WHERE %s" % (source, condition)
            return tuple(self.db.execute(sql, args).fetchone())
        return self._run(count)


class _Search:
    """The FROM and WHERE of a search (all messages without text), chosen
    once for a query: by trigrams when they name few enough messages."""

    def __init__(self, reading, text):
        self.reading = reading
        self.text = text or ""
        self._sql = None

    def sql(self):
        """The FROM, the WHERE and its values. The way found for a text is
        kept a while: it changes how fast, never what is found."""
        if self._sql is None:
            choices = self.reading._choices
            if choices is None:
                choices = self.reading._choices = {}
            self._sql = choices.get(self.text)
            if self._sql is None:
                if len(choices) >= CHOICES_KEPT:
                    choices.clear()
                self._sql = choices[self.text] = self._choose()
        return self._sql

    def _choose(self):
        if not self.text:
            return "message", "1", []
        if "\0" in self.text:
            return "message", "0", []   # LIKE would end the text there: no caller holds one
        pattern = "%" + self.text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
        like = "(message.caller_number LIKE ? ESCAPE '\\' OR message.caller_name LIKE ? ESCAPE '\\')"
        if len(self.text) >= 3:
            phrase = '"%s"' % self.text.replace('"', '""')   # one phrase: every character its own
            found = self.reading.db.execute("SELECT count(*) FROM (SELECT rowid FROM message_search WHERE "
                                            "message_search MATCH ? LIMIT ?)", (phrase, CANDIDATES + 1)).fetchone()[0]
            if found <= CANDIDATES:
                return ("message_search CROSS JOIN message ON message.id = message_search.rowid",
                        "message_search MATCH ? AND " + like, [phrase, pattern, pattern])
        return "message", like, [pattern, pattern]
