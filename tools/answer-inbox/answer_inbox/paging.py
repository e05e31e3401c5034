"""The inbox's pages by key: where a page is (Place), from a request's
query and back into a link, and the page's messages there, newest first
across every line (Spools.page calls pages_at).

A message's place in the inbox is its key: its index's order (at, seq,
name) and then its line's number, so two lines' messages of the same
second and name still have an order. A page is the PAGE_SIZE messages
older than a key, newer than one, the newest or the oldest: each line's
index gives at most that many from the key on (index_query.walk), so a
page costs the same at the far end of a large inbox as at its start, and a
link to a page stays the same page when messages come in before it. The
page's number is only a label, carried in its links.

A key from a request is outside input: its parts are only ever values
given to SQLite; one that cannot be read is the first page.
"""

import collections
import heapq
import os
import urllib.parse

from answer_service.inbox_markup import PAGE_SIZE, page_count
from answer_service.index import IndexUnavailable

KINDS = ("older", "newer", "oldest")   # the query's field for each kind of place but the first
KEY_LIMIT = 1200       # characters of a key's text: a time, two numbers and a name of 255 bytes encoded


class Place(collections.namedtuple("Place", "kind key number")):
    """Where a page is: kind "first", "older" (than key), "newer" (than
    key) or "oldest"; key (at, seq, name bytes, line); number its label."""

    def fields(self):
        """The query's fields that lead back here."""
        out = {"page": self.number} if self.number > 1 else {}
        if self.kind in ("older", "newer"):
            out[self.kind] = key_text(self.key)
        elif self.kind == "oldest":
            out["oldest"] = "1"
        return out


FIRST = Place("first", None, 1)

Page = collections.namedtuple("Page", "rows total new trouble place pages newer older")
Page.__doc__ = """The messages of a page as (line number, row), the messages in
all and of them new (of the search's), the lines left out with why, the
page's Place, how many pages, and the Places of the newer and the older
page (None at either end)."""


def key_of(line, row):
    return (row.at, row.seq, os.fsencode(row.name), line)


def key_text(key):
    at, seq, name, line = key
    return "%s/%d/%d/%s" % (at, seq, line, urllib.parse.quote(name, safe=""))


def parse_key(text):
    """The key a link's text names, or None."""
    if not text or len(text) > KEY_LIMIT:
        return None
    parts = text.split("/")
    if len(parts) != 4:
        return None
    at, seq, line, name = parts
    for n in (seq, line):
        if not n.isascii() or not n.isdigit() or len(n) > 12:
            return None
    return (at, int(seq), urllib.parse.unquote_to_bytes(name), int(line))


def place_of(query):
    """The Place a request's query (parse_qs's) names."""
    def field(name):
        return (query.get(name) or [""])[0]
    try:
        number = max(1, min(10 ** 9, int(field("page") or "1")))
    except ValueError:
        number = 1
    if field("oldest"):
        return Place("oldest", None, number)
    for kind in ("older", "newer"):
        key = parse_key(field(kind))
        if key is not None:
            return Place(kind, key, number)
    return FIRST


def _walk(spools, key, older, limit, search, trouble=None):
    """The messages of every line from key on, towards the older (newest
    first) or the newer (oldest first), merged, at most limit of them, as
    (line, row). A line whose index cannot be used is left out (into
    trouble, when given)."""
    lists = []
    for line, spool in enumerate(spools):
        inclusive = False
        if key is not None:
            # Of the same (at, seq, name), the lower line comes after.
            inclusive = line < key[3] if older else line > key[3]
        try:
            rows = spool.read(lambda ix: ix.walk(key and key[:3], older, limit, search, inclusive))
        except IndexUnavailable as e:
            if trouble is not None:
                trouble.append((spool.line, str(e)))
            continue
        lists.append([((r.at, r.seq, os.fsencode(r.name), line), line, r) for r in rows])
    merged = heapq.merge(*lists, reverse=older)
    return [(line, r) for _, line, r in merged][:limit]


def newest(spools):
    """[(line, row)] of the newest message of the inbox, or []."""
    return _walk(spools, None, True, 1, None)


def pages_at(spools, place, search, counts):
    """The Page at place; counts is (messages, new, trouble) of the search
    in all."""
    total, new, trouble = counts
    pages = page_count(total)
    trouble = list(trouble)
    if place.kind == "newer":
        items = _walk(spools, place.key, False, PAGE_SIZE + 1, search, trouble)
        if items:
            more = len(items) > PAGE_SIZE   # else the page at the top, which may hold fewer than the first
            number = max(2, min(place.number, pages - 1)) if more else 1
            return _page(spools, items[:PAGE_SIZE][::-1], counts, trouble, Place("newer", place.key, number), pages,
                         search, newer_known=more)
        place = FIRST   # nothing newer: the first page
        trouble = list(counts[2])
    if place.kind == "oldest":
        rows = _walk(spools, None, False, PAGE_SIZE, search, trouble)[::-1]
        return _page(spools, rows, counts, trouble, Place("oldest", None, pages), pages, search, older_known=False)
    key = place.key if place.kind == "older" else None
    items = _walk(spools, key, True, PAGE_SIZE + 1, search, trouble)
    number = 1 if key is None else max(2, min(place.number, pages))
    return _page(spools, items[:PAGE_SIZE], counts, trouble, Place(place.kind, key, number), pages, search,
                 older_known=len(items) > PAGE_SIZE, newer_known=False if key is None else None)


def _page(spools, rows, counts, trouble, place, pages, search, newer_known=None, older_known=None):
    """The Page of rows: the places of its neighbours, looked up where not
    known (True: there is one; False: there is none)."""
    newer = older = None
    pages = max(pages, place.number)   # the count may lag behind the walk (a line left out, a message come)
    trouble = list(dict((line, why) for line, why in trouble).items())   # each line once
    if newer_known is not False and rows:
        key = key_of(*rows[0])
        if newer_known or _walk(spools, key, False, 1, search):
            newer = Place("newer", key, max(1, place.number - 1))
    if older_known is not False and rows:
        key = key_of(*rows[-1])
        if older_known or _walk(spools, key, True, 1, search):
            older = Place("older", key, min(pages, place.number + 1) if pages > 1 else 2)
    return Page(rows, counts[0], counts[1], trouble, place, pages, newer, older)
