"""The inbox page: the new count, a search by caller, one page of messages
newest first, each with its player, its facts, a delete button and (for a
caller with a number) a button that blocks it, and the
links to the pages before and after. Everything from the spool is escaped;
a file name goes into a link or a form byte for byte, percent-encoded."""

import html
import os
import urllib.parse

from answer_service.remote_lock import lock_line

from .block_list import entry_for
from .spools import PAGE_SIZE

esc = html.escape


def _quoted(name):
    return urllib.parse.quote(os.fsencode(name), safe="")


def _shown(name):
    return os.fsencode(name).decode("utf-8", "replace")


def _href(page, search):
    query = {}
    if page > 1:
        query["page"] = page
    if search:
        query["q"] = search
    return "/" + ("?" + urllib.parse.urlencode(query) if query else "")


def _hidden(**fields):
    return "".join('<input type="hidden" name="%s" value="%s">' % (k, esc(str(v), quote=True))
                   for k, v in fields.items())


def message_item(spools, line, row, token, number, search):
    file = "/m/%d/" % line
    stem = _quoted(row.stem)
    out = ['<li class="message%s" data-line="%d" data-name="%s">' % ("" if row.played else " unplayed", line,
                                                                      _quoted(row.name)),
           '<div class="head"><span class="when">%s</span>' % esc(row.at)]
    if spools.several:
        out.append('<span class="line">%s</span>' % esc(spools.spools[line].line))
    if not row.played:
        out.append('<span class="new">new</span>')
    out.append("</div>")
    out.append('<div class="caller">%s</div>' % esc(row.caller() or "caller not known"))
    out.append('<div class="facts"><span class="length">%.1f s</span>' % row.seconds)
    if row.reason:
        out.append('<span class="reason">%s</span>' % esc(row.reason))
    if row.incomplete:
        out.append('<span class="incomplete">incomplete: the disk was full or the file could not be '
                   'written</span>')
    out.append("</div>")
    if row.wav:
        out.append('<audio controls preload="none" src="%s%s.wav"></audio>' % (file, stem))
    else:
        out.append('<p class="nowav">No sound file for this message.</p>')
    out.append('<div class="actions">')
    if row.log:
        out.append('<a href="%s%s.log">trace</a>' % (file, stem))
    out.append('<a href="%s%s.msg">%s</a>' % (file, stem, esc(_shown(row.name))))
    fields = _hidden(token=token, line=line, name=_quoted(row.name), page=number, q=search)
    if entry_for(row.caller_number):
        out.append('<form class="block" method="post" action="/block">%s<button type="submit">Block %s</button>'
                   '</form>' % (fields, esc(row.caller_number)))
    out.append('<form class="delete" method="post" action="/delete">%s<button type="submit">Delete</button>'
               '</form>' % fields)
    out.append("</div></li>")
    return out


def page(spools, rows, total, new, trouble, number, search, token, refresh, note, status):
    """The whole page as text; status is what the refresh compares (the
    messages in all and the newest, of the whole inbox)."""
    pages = max(1, (total + PAGE_SIZE - 1) // PAGE_SIZE)
    out = ['<!DOCTYPE html>', '<html lang="en">', "<head>", '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>%sMessages</title>" % ("(%d) " % new if new else ""),
           '<link rel="stylesheet" href="/assets/page.css">', "</head>",
           '<body data-refresh="%d" data-token="%s" data-status="%s">' % (refresh, esc(token), esc(status)),
           "<header>", "<h1>Messages</h1>",
           '<p class="count"><span id="new">%d</span> new, <span id="total">%d</span> in all%s</p>'
           % (new, total, " with &ldquo;%s&rdquo;" % esc(search) if search else ""),
           '<form class="search" method="get" action="/">'
           '<input type="search" name="q" value="%s" placeholder="Caller number or name" '
           'aria-label="Search by caller number or name"><button type="submit">Search</button></form>'
           % esc(search, quote=True),
           "</header>"]
    if note:
        out.append('<p class="note" role="status">%s</p>' % esc(note))
    for line, why in trouble:
        out.append('<p class="trouble">%s is not shown now: %s</p>' % (esc(line), esc(why)))
    for line, spool in enumerate(spools.spools):
        held = lock_line(spool.dir)
        if held:
            out.append('<form class="held" method="post" action="/remote-unlock"><p>%s%s</p>%s'
                       '<button type="submit">Allow messages by phone again</button></form>'
                       % ("%s: " % esc(spool.line) if spools.several else "", esc(held),
                          _hidden(token=token, line=line, page=number, q=search)))
    if not rows:
        out.append('<p class="empty">%s</p>' % ("No message from such a caller." if search else "No messages."))
    else:
        out.append('<ol class="messages">')
        for line, row in rows:
            out += message_item(spools, line, row, token, number, search)
        out.append("</ol>")
    if pages > 1:
        out.append('<nav class="pages">')
        if number > 1:
            out.append('<a rel="prev" href="%s">Newer</a>' % esc(_href(number - 1, search)))
        out.append("<span>Page %d of %d</span>" % (number, pages))
        if number < pages:
            out.append('<a rel="next" href="%s">Older</a>' % esc(_href(number + 1, search)))
        out.append("</nav>")
    out += ['<script src="/assets/page.js"></script>', "</body>", "</html>", ""]
    return "\n".join(out)
