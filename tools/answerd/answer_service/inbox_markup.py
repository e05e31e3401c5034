"""A message as the inbox pages show it, the same on both: the static page
answerd writes beside the messages (inbox_static) and the page answer-inbox
serves. Here are a message's item, its length in words, the "incomplete"
words, the pager and the blocked calls' section; each page keeps only its
frame (a Frame): where a message's files are, what it adds of its own to an
item (its line, its forms and their token), how much a player fetches
before it is played.

Each fact of an item has one function below (the time, the caller, the
facts, the player, the files and actions), so a change to what a message
shows is made in one place and shows on both pages.

Everything from a spool, or from a request, is shown by one rule,
html_text(): each control character as \\xNN, and a file name's bytes that
are not UTF-8 as replacement characters (output.text and output.shown), then
HTML-escaped. A file name goes into a URL byte for byte, percent-encoded
(output.link)."""

import datetime
import functools
import html
import re

from .length import seconds_shown
from .output import link, shown, text

PAGE_SIZE = 50         # messages a page, newest first
INCOMPLETE = "incomplete: the disk was full or the file could not be written"
NO_SOUND = "No sound file for this message."
NO_MESSAGES = "No messages."
NO_CALLER = "caller not known"
AT_FORMAT = "%Y-%m-%d %H:%M:%S"   # a message's time as the index keeps it
_DIALLED = re.compile(r"\+?[0-9*#]{1,40}")   # a number a phone can call back


@functools.lru_cache(maxsize=1024)   # a page's items say the same words again and again
def html_text(s):
    """Text from a spool or a request as a page shows it."""
    return html.escape(text(s), quote=True)


def html_name(name):
    """A file name as a page shows it, whatever its bytes."""
    return html.escape(shown(name), quote=True)


def length_text(seconds):
    """A message's length as the pages show it."""
    return "%s s" % seconds_shown(seconds)


def page_count(total):
    """The pages that `total` messages take."""
    return max(1, (total + PAGE_SIZE - 1) // PAGE_SIZE)


def plural(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


class Frame:
    """What a page puts around the items of its messages. The defaults are
    those of a page beside the message files."""

    preload = "metadata"   # the players know each length before anything is played

    def now(self):
        """The time a message's time is told from ("Today 12:59"); None
        gives the full time. The full time is always the time's title."""
        return datetime.datetime.now()

    def href(self, name):
        """The URL of the message file `name`."""
        return link(name)

    def attributes(self, row):
        """The page's own attributes of an item, as markup."""
        return ""

    def labels(self, row):
        """The page's own labels beside the time, as lines of markup."""
        return []

    def actions(self, row):
        """The page's own actions on the message, as lines of markup."""
        return []


def message_item(row, frame):
    """One message (a row of the index) as lines of markup."""
    return (['<li class="message%s"%s data-name="%s">' % ("" if row.played else " unplayed",
                                                          frame.attributes(row), html.escape(link(row.name)))]
            + _head(row, frame) + _caller(row) + _facts(row) + _player(row, frame) + _files(row, frame)
            + ["</li>"])


def message_list(items, empty=NO_MESSAGES):
    """The list of (row, frame) items, newest first, or the words for none."""
    if not items:
        return ['<p class="empty">%s</p>' % html_text(empty)]
    out = ['<ol class="messages">']
    for row, frame in items:
        out += message_item(row, frame)
    return out + ["</ol>"]


def when_text(at, now):
    """A message's time (AT_FORMAT) as a phone tells it, seen at `now`:
    "Today 12:59", "Yesterday 08:10", the weekday within a week, the date
    beyond; as it is when now is None or it is no such time."""
    try:
        # The index's own form, read quickly (strptime is slow): YYYY-MM-DD HH:MM:SS.
        if len(at) != 19 or at[10] != " " or not at.isascii():
            raise ValueError(at)
        when = datetime.datetime.fromisoformat(at)
    except (TypeError, ValueError):
        return at
    if now is None:
        return at
    days = (now.date() - when.date()).days
    clock = at[11:16]   # HH:MM, as the time has it
    if days == 0:
        return "Today " + clock
    if days == 1:
        return "Yesterday " + clock
    if 1 < days < 7:
        return when.strftime("%A ") + clock
    return at[:10]


def _head(row, frame):
    out = ['<div class="head">', '<time class="when" datetime="%s" title="%s">%s</time>'
           % (html_text(row.at), html_text(row.at), html_text(when_text(row.at, frame.now())))]
    out += frame.labels(row)
    if not row.played:
        out.append('<span class="new">new</span>')
    return out + ["</div>"]


def _caller(row):
    """The caller; with a number a phone can call, a link that calls it back."""
    words = html_text(row.caller() or NO_CALLER)
    number = row.caller_number or ""
    if _DIALLED.fullmatch(number):
        words = '<a class="call" href="tel:%s">%s</a>' % (number.replace("#", "%23"), words)
    return ['<div class="caller">%s</div>' % words]


def _facts(row):
    out = ['<div class="facts">', '<span class="length">%s</span>' % length_text(row.seconds),
           '<span class="format">%s</span>' % html_text(row.format)]
    if row.reason:
        out.append('<span class="reason">%s</span>' % html_text(row.reason))
    if row.incomplete:
        out.append('<span class="incomplete">%s</span>' % INCOMPLETE)
    return out + ["</div>"]


def _player(row, frame):
    wav = row.file(".wav")
    if not wav:
        return ['<p class="nowav">%s</p>' % NO_SOUND]
    return ['<audio controls preload="%s" src="%s"></audio>' % (frame.preload, html.escape(frame.href(wav)))]


def _files(row, frame):
    """The page's actions, then behind "details" the message's own file and
    its trace."""
    out = ['<div class="actions">'] + frame.actions(row)
    out += ['<details class="details"><summary>details</summary>',
            '<a href="%s">%s</a>' % (html.escape(frame.href(row.name)), html_name(row.name))]
    log = row.file(".log")
    if log:
        out.append('<a href="%s">trace</a>' % html.escape(frame.href(log)))
    return out + ["</details>", "</div>"]


def pager(number, pages, href):
    """The way to the newer and the older page, on page `number` of `pages`
    (1 the newest); href(n) is page n's URL. Nothing when there is one."""
    if pages <= 1:
        return []
    out = ['<nav class="pages">']
    if number > 1:
        out.append('<a rel="prev" href="%s">Newer</a>' % html.escape(href(number - 1)))
    out.append("<span>Page %d of %d</span>" % (number, pages))
    if number < pages:
        out.append('<a rel="next" href="%s">Older</a>' % html.escape(href(number + 1)))
    return out + ["</nav>"]


def _no_actions(kind, log):
    return []


def blocked_section(blocked, href, line=None, actions=_no_actions):
    """The calls turned away, apart from the messages: those a list blocked
    and those that pressed no key after the challenge (a
    screening.Blocked), each kind under its heading, how many and the last
    ones, each with its trace; href(name) is the URL of a trace. `line`
    names the line when a page shows several; actions(kind, log) is the
    page's own markup for the call whose trace is LOG."""
    if not blocked:
        return []
    return (_turned_away(blocked, "blocked", "Blocked calls", "blocked", href, line, actions)
            + _turned_away(blocked.screened, "screened", "Screened calls",
                           "screened (no key after the challenge)", href, line, actions))


def _turned_away(calls, kind, heading, what, href, line, actions):
    """One kind of the calls turned away (a screening.TurnedAway)."""
    if not calls.count:
        return []
    n = calls.count
    out = ['<section class="%s">' % kind,
           "<h2>%s%s</h2>" % (heading, " on %s" % html_text(line) if line else ""),
           "<p>%s %s%s</p>" % (plural(n, "call"), what, ", the last:" if n > 1 else ":"),
           '<ol class="%s">' % kind]
    for when, caller, log in calls.last:
        out += ['<li class="%s-call">' % kind, '<span class="when">%s</span>' % html_text(when),
                '<span class="caller">%s</span>' % html_text(caller),
                '<a href="%s">trace</a>' % html.escape(href(log))] + actions(kind, log) + ["</li>"]
    return out + ["</ol>", "</section>"]
