"""The served inbox's page: its frame around the messages, whose markup is
answerd's (answer_service.inbox_markup), the same as on the static page.
The frame is the new count, a search by caller, the notes, the lines that
cannot be shown now, and on each message its line (when there are several),
a delete button, a "Mark as new" button once it is played, and (for a caller
with a number) a button that blocks it, each a form with the session's
token; the pager and, on the first page, the blocked and screened calls of
each line, each with a number with Block or Unblock and Allow. A number on
the block list is marked "Blocked", one on the allow list "Allowed". A
message's files and a blocked call's trace are served under /m/LINE/."""

import urllib.parse

import html

from answer_service.inbox_markup import NO_MESSAGES, Frame, blocked_section, html_text, message_list
from answer_service.output import link
from answer_service.remote_lock import lock_line

from .block_list import ALLOW_LIST, BLOCK_LIST, Listed, entry_for
from .paging import Place

NO_MATCH = "No message from such a caller."


def _href(place, search):
    query = place.fields() if place is not None else {}
    if search:
        query["q"] = search
    return "/" + ("?" + urllib.parse.urlencode(query) if query else "")


def pager(page, search):
    """The way to the newest, the newer, the older and the oldest page,
    each by its key; nothing when there is one page."""
    if page.newer is None and page.older is None:
        return []
    out = ['<nav class="pages">']
    if page.newer is not None:
        out += ['<a rel="first" href="%s">Newest</a>' % html.escape(_href(None, search)),
                '<a rel="prev" href="%s">Newer</a>' % html.escape(_href(page.newer, search))]
    out.append("<span>Page %d of %d</span>" % (page.place.number, page.pages))
    if page.older is not None:
        out += ['<a rel="next" href="%s">Older</a>' % html.escape(_href(page.older, search)),
                '<a rel="last" href="%s">Oldest</a>' % html.escape(_href(Place("oldest", None, page.pages), search))]
    return out + ["</nav>"]


def _hidden(**fields):
    return "".join('<input type="hidden" name="%s" value="%s">' % (k, html_text(str(v))) for k, v in fields.items())


def file_href(line, name):
    """Where a file of a line's spool is served."""
    return "/m/%d/%s" % (line, link(name))


class LineFrame(Frame):
    """The frame of the messages of one line."""

    def __init__(self, line, label, form, spool):
        self.line = line
        self.spool = spool   # the line's spool, for the records of its calls turned away
        # what the line's block and allow lists hold now
        self.blocked = Listed(spool.dir, BLOCK_LIST)
        self.allowed = Listed(spool.dir, ALLOW_LIST)
        self.label = label   # the line's name, when the page shows several
        self.form = form     # what every form sends back: the token, the page, the search
        self.fields = _hidden(**form)
        self.shown_at = Frame.now(self)   # one "today" for the whole page

    def now(self):
        return self.shown_at

    def href(self, name):
        return file_href(self.line, name)

    def attributes(self, row):
        return ' data-line="%d"' % self.line

    def labels(self, row):
        return ['<span class="line">%s</span>' % html_text(self.label)] if self.label else []

    def actions(self, row):
        fields = _hidden(line=self.line, name=link(row.name)) + self.fields
        out = []
        if self.blocked.holds(row.caller_number):
            out.append(BLOCKED_MARK)
        elif entry_for(row.caller_number):
            out.append(_button("block", fields, "Block %s" % html_text(row.caller_number)))
        # Shown once the message is played, here or elsewhere (the style).
        out.append(_button("mark-new", fields, "Mark as new"))
        out.append(_button("delete", fields, "Delete"))
        return out

    def call_actions(self, kind, log):
        """Block or Unblock, and Allow, for the caller of a call turned
        away whose record gives a number a list can hold: Blocked while
        the number, or the entry that blocked the call, is on the list."""
        record = self.spool.call_record(log)
        if record is None or not entry_for(record.number):
            return []
        fields = _hidden(line=self.line, call=link(log), **self.form)
        if self.blocked.holds(record.number, record.blocked):
            out = [BLOCKED_MARK, _button("unblock", fields, "Unblock")]
        else:
            out = [_button("block", fields, "Block")]
        return out + [ALLOWED_MARK if self.allowed.holds(record.number) else _button("allow", fields, "Allow")]


BLOCKED_MARK = '<span class="blocked-mark">Blocked</span>'
ALLOWED_MARK = '<span class="allowed-mark">Allowed</span>'


def _button(action, fields, words):
    return ('<form class="%s" method="post" action="/%s">%s<button type="submit">%s</button></form>'
            % (action, action, fields, words))


ICON_PATH = "/icon.svg"
ICON_MOST = 99         # the most new messages the icon counts; more are "99+"


def icon_href(new):
    """The page's icon showing `new` messages new (the script asks for
    the same as its count changes)."""
    return "%s?new=%d" % (ICON_PATH, new)


def icon(base, new):
    """The icon (base: the page's own, an SVG's bytes) with the count of
    new messages on it; as it is for none."""
    if new <= 0:
        return base
    words = "%d" % new if new <= ICON_MOST else "%d+" % ICON_MOST
    badge = ('<circle cx="23" cy="9" r="9" fill="#c00"/><text x="23" y="13" font-family="sans-serif" '
             'font-size="%d" font-weight="bold" text-anchor="middle" fill="#fff">%s</text>'
             % (12 if len(words) < 3 else 8, words))
    return base.replace(b"</svg>", badge.encode("ascii") + b"</svg>")


def page(spools, page, search, token, refresh, note, status):
    """The whole page (a paging.Page) as text; status is what the refresh
    compares (the messages in all and the newest, of the whole inbox)."""
    rows, total, new, trouble, number = page.rows, page.total, page.new, page.trouble, page.place.number
    out = ['<!DOCTYPE html>', '<html lang="en">', "<head>", '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>%sMessages</title>" % ("(%d) " % new if new else ""),
           '<link rel="stylesheet" href="/assets/page.css">',
           '<link rel="icon" href="%s" type="image/svg+xml">' % icon_href(new), "</head>",
           '<body data-refresh="%d" data-token="%s" data-status="%s">'
           % (refresh, html_text(token), html_text(status)),
           "<header>", "<h1>Messages</h1>",
           '<p class="links"><a href="/greetings">Greetings</a> <a href="/deleted">Deleted</a></p>',
           '<p class="count"><span id="new">%d</span> new, <span id="total">%d</span> in all%s</p>'
           % (new, total, " with &ldquo;%s&rdquo;" % html_text(search) if search else ""),
           '<form class="search" method="get" action="/">'
           '<input type="search" name="q" value="%s" placeholder="Caller number or name" '
           'aria-label="Search by caller number or name"><button type="submit">Search</button></form>'
           % html_text(search),
           "</header>"]
    if note:
        out.append('<p class="note" role="status">%s</p>' % html_text(note))
    for line, why in trouble:
        out.append('<p class="trouble">%s is not shown now: %s</p>' % (html_text(line), html_text(why)))
    for line, spool in enumerate(spools):
        held = lock_line(spool.dir)
        if held:
            out.append('<form class="held" method="post" action="/remote-unlock"><p>%s%s</p>%s'
                       '<button type="submit">Allow messages by phone again</button></form>'
                       % ("%s: " % html_text(spool.line) if spools.several else "", html_text(held),
                          _hidden(token=token, line=line, page=number, q=search)))
    form = dict(page.place.fields(), token=token, page=number, q=search)
    frames = [LineFrame(i, spool.line if spools.several else None, form, spool) for i, spool in enumerate(spools)]
    out += message_list([(row, frames[line]) for line, row in rows], NO_MATCH if search else NO_MESSAGES)
    out += pager(page, search)
    if page.place.kind == "first" and not search:
        for i, spool in enumerate(spools):
            out += blocked_section(spool.blocked(), lambda name, i=i: file_href(i, name), frames[i].label,
                                   frames[i].call_actions)
    out += ['<script src="/assets/page.js"></script>', "</body>", "</html>", ""]
    return "\n".join(out)
