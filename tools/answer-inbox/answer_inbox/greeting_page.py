"""The greetings page: for each line its first and second greeting, each
with its player, a file input that sends a new one, and the buttons that
bring back the greeting it replaced and the shipped one. Everything from
the spool is escaped."""

import os

from answer_service.greetings import GREETINGS
from answer_service.inbox_markup import html_text as esc

from . import greeting_files

_TITLES = {"greet1": "First greeting", "greet2": "Second greeting (after the message)"}


def _restore(token, line, greeting, source, words):
    return ('<form class="restore" method="post" action="/greetings/restore">'
            '<input type="hidden" name="token" value="%s"><input type="hidden" name="line" value="%d">'
            '<input type="hidden" name="greeting" value="%s"><input type="hidden" name="from" value="%s">'
            '<button type="submit">%s</button></form>' % (esc(token), line, greeting, source, words))


def greeting_item(spool, line, greeting, token, shipped):
    out = ['<li class="greeting" data-line="%d" data-greeting="%s">' % (line, greeting),
           "<h3>%s</h3>" % _TITLES[greeting]]
    found = greeting_files.open_greeting(spool.dir, greeting)
    if found is not None:
        os.close(found[0])
        out.append('<audio controls preload="metadata" src="/g/%d/%s.wav"></audio>' % (line, greeting))
    else:
        out.append('<p class="nowav">No %s.wav here.</p>' % greeting)
    if os.path.lexists(os.path.join(spool.dir, greeting + ".msg")):
        out.append('<p class="note">%s.msg, put here by hand, is played in its stead on Rockwell modems.</p>'
                   % greeting)
    out.append('<form class="upload"><label>New greeting: <input type="file" accept="audio/*" name="sound">'
               '</label><button type="submit">Send</button></form>')
    out.append('<div class="actions">')
    previous = greeting_files.open_greeting(spool.dir, greeting, previous=True)
    if previous is not None:
        os.close(previous[0])
        out.append('<audio controls preload="metadata" src="/g/%d/%s.previous.wav" aria-label="The earlier '
                   'greeting"></audio>' % (line, greeting))
        out.append(_restore(token, line, greeting, "previous", "Bring back the earlier one"))
    if shipped and os.path.isfile(greeting_files.path_of(shipped, greeting)):
        out.append(_restore(token, line, greeting, "shipped", "Bring back the shipped one"))
    out.append("</div></li>")
    return out


def page(spools, token, note, shipped):
    out = ['<!DOCTYPE html>', '<html lang="en">', "<head>", '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           "<title>Greetings</title>", '<link rel="stylesheet" href="/assets/page.css">', "</head>",
           '<body data-token="%s" data-refresh="0">' % esc(token),
           '<header><h1>Greetings</h1><p><a href="/">Messages</a></p></header>']
    if note:
        out.append('<p class="note" role="status">%s</p>' % esc(note))
    out.append('<p>A new greeting: any sound file of up to %d MB and %d minutes; the one it replaces is kept.</p>'
               % (greeting_files.UPLOAD_LIMIT >> 20, greeting_files.LONGEST // 60))
    for line, spool in enumerate(spools.spools):
        if spools.several:
            out.append("<h2>%s</h2>" % esc(spool.line))
        out.append('<ul class="greetings">')
        for greeting in GREETINGS:
            out += greeting_item(spool, line, greeting, token, shipped)
        out.append("</ul>")
    out += ['<script src="/assets/page.js"></script>', "</body>", "</html>", ""]
    return "\n".join(out)
