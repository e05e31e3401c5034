"""The Deleted page: for each line the messages set aside in its
messages/deleted/ (by phone or by the inbox's Delete), the last set aside
first, each with when its call came, its caller and when it was deleted,
and a Restore button (a form with the session's token). answerd removes
them for good after deleted.KEEP_DAYS days. Everything from the spool is
escaped."""

import datetime
import os
import time

from answer_service.deleted import FOLDER, KEEP_DAYS
from answer_service.inbox_markup import AT_FORMAT, NO_CALLER, html_text as esc, when_text
from answer_service.message_parts import NAME_RE, REPORT, stem_time
from answer_service.output import link
from answer_service.record import read_record

SHOWN = 200            # the messages a line shows, the last set aside first
NONE = "No deleted messages."


def _when(seconds, now):
    at = time.strftime(AT_FORMAT, time.localtime(seconds))
    return '<time title="%s">%s</time>' % (esc(at), esc(when_text(at, now)))


def deleted_item(spool, line, stem, when, token, now):
    name = stem + ".msg"
    record = read_record(os.path.join(spool.folder, FOLDER, stem + REPORT))
    caller = NO_CALLER
    if record is not None and record.number:
        caller = "%s %s" % (record.number, record.name) if record.name else record.number
    if NAME_RE.match(name):
        at = stem_time(stem)
        came = '<span class="when" title="%s">%s</span>' % (esc(at), esc(when_text(at, now)))
    else:
        came = '<span class="when">%s</span>' % esc(name)
    out = ['<li class="deleted-message" data-line="%d" data-name="%s">' % (line, esc(link(name))),
           '<div class="head">%s <span class="caller">%s</span></div>' % (came, esc(caller))]
    if when is not None:
        out.append('<p class="deleted-at">Deleted %s</p>' % _when(when, now))
    out.append('<form class="restore" method="post" action="/restore">'
               '<input type="hidden" name="token" value="%s"><input type="hidden" name="line" value="%d">'
               '<input type="hidden" name="name" value="%s"><button type="submit">Restore</button></form>'
               % (esc(token), line, esc(link(name))))
    out.append("</li>")
    return out


def page(spools, token, note):
    now = datetime.datetime.now()
    out = ['<!DOCTYPE html>', '<html lang="en">', "<head>", '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>Deleted messages</title>", '<link rel="stylesheet" href="/assets/page.css">',
           '<link rel="icon" href="/assets/favicon.svg" type="image/svg+xml">', "</head>",
           '<body data-token="%s" data-refresh="0">' % esc(token),
           '<header><h1>Deleted</h1><p class="links"><a href="/">Messages</a></p></header>']
    if note:
        out.append('<p class="note" role="status">%s</p>' % esc(note))
    out.append("<p>Deleted messages are removed for good %d days after they were deleted.</p>" % KEEP_DAYS)
    for line, spool, found in spools.deleted_messages():
        if spools.several:
            out.append("<h2>%s</h2>" % esc(spool.line))
        if not found:
            out.append('<p class="empty">%s</p>' % NONE)
            continue
        out.append('<ul class="deleted">')
        for stem, when in found[:SHOWN]:
            out += deleted_item(spool, line, stem, when, token, now)
        out.append("</ul>")
        if len(found) > SHOWN:
            out.append('<p class="more">And %d more, deleted earlier.</p>' % (len(found) - SHOWN))
    out += ['<script src="/assets/page.js"></script>', "</body>", "</html>", ""]
    return "\n".join(out)
