"""The served inbox's page: its frame around the messages, whose markup is
answerd's (answer_service.inbox_markup), the same as on the static page.
The frame is the new count, a search by caller, the notes, the lines that
cannot be shown now, and on each message its line (when there are several),
a delete button and (for a caller with a number) a button that blocks it,
each a form with the session's token; the pager and, on the first page, the
blocked calls of each line. A message's files and a blocked call's trace are
served under /m/LINE/."""

import urllib.parse

from answer_service.inbox_markup import (NO_MESSAGES, Frame, blocked_section, html_text, message_list, page_count,
                                         pager)
from answer_service.output import link
from answer_service.remote_lock import lock_line

from .block_list import blocked_digits, entry_for, is_blocked

NO_MATCH = "No message from such a caller."


def _href(page, search):
    query = {}
    if page > 1:
        query["page"] = page
    if search:
        query["q"] = search
    return "/" + ("?" + urllib.parse.urlencode(query) if query else "")


def _hidden(**fields):
    return "".join('<input type="hidden" name="%s" value="%s">' % (k, html_text(str(v))) for k, v in fields.items())


def file_href(line, name):
    """Where a file of a line's spool is served."""
    return "/m/%d/%s" % (line, link(name))


class LineFrame(Frame):
    """The frame of the messages of one line."""

    def __init__(self, line, label, form, blocked=frozenset()):
        self.line = line
        self.blocked = blocked   # the digits of the numbers on the line's block list
        self.label = label   # the line's name, when the page shows several
        self.form = form     # what every form sends back: the token, the page, the search

    def href(self, name):
        return file_href(self.line, name)

    def attributes(self, row):
        return ' data-line="%d"' % self.line

    def labels(self, row):
        return ['<span class="line">%s</span>' % html_text(self.label)] if self.label else []

    def actions(self, row):
        fields = _hidden(line=self.line, name=link(row.name), **self.form)
        out = []
        if is_blocked(row.caller_number, self.blocked):
            out.append('<span class="blocked-mark">Blocked</span>')
        elif entry_for(row.caller_number):
            out.append('<form class="block" method="post" action="/block">%s<button type="submit">Block %s'
                       '</button></form>' % (fields, html_text(row.caller_number)))
        out.append('<form class="delete" method="post" action="/delete">%s<button type="submit">Delete</button>'
                   '</form>' % fields)
        return out


def page(spools, rows, total, new, trouble, number, search, token, refresh, note, status):
    """The whole page as text; status is what the refresh compares (the
    messages in all and the newest, of the whole inbox)."""
    out = ['<!DOCTYPE html>', '<html lang="en">', "<head>", '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>%sMessages</title>" % ("(%d) " % new if new else ""),
           '<link rel="stylesheet" href="/assets/page.css">',
           '<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">', "</head>",
           '<body data-refresh="%d" data-token="%s" data-status="%s">'
           % (refresh, html_text(token), html_text(status)),
           "<header>", "<h1>Messages</h1>", '<p class="links"><a href="/greetings">Greetings</a> <a href="/deleted">Deleted</a></p>',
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
    form = {"token": token, "page": number, "q": search}
    frames = [LineFrame(i, spool.line if spools.several else None, form, blocked_digits(spool.dir))
              for i, spool in enumerate(spools)]
    out += message_list([(row, frames[line]) for line, row in rows], NO_MATCH if search else NO_MESSAGES)
    out += pager(number, page_count(total), lambda n: _href(n, search))
    if number == 1 and not search:
        for i, spool in enumerate(spools):
            out += blocked_section(spool.blocked(), lambda name, i=i: file_href(i, name), frames[i].label)
    out += ['<script src="/assets/page.js"></script>', "</body>", "</html>", ""]
    return "\n".join(out)
