"""The inbox page, messages/index.html: a static page that plays the
messages from the filesystem, written from the index of the messages
whenever they change. Fifty messages a page, newest first: index.html holds
the newest (one to fifty of them), index-N.html the older ones, N counted
from the oldest, so that a new message changes index.html alone (and, when
it fills, makes one new index-N.html). Its frame, style and script are the
files in inbox/; the list is made here."""

import fcntl
import html
import os
import string
import tempfile
import time

from .files import UMASK, NotAFile, fsync_dir, names_in, open_regular, remove_quietly, write_all
from .index_rows import rows_from_files
from .length import seconds_shown
from .output import link, shown, text
from .screening import Blocked

PAGE_SIZE = 50
NEWEST = "index.html"

INDEX_LOCK_WAIT = 5.0  # how long a rebuild of the inbox waits for another one

_HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inbox")


def _read(name):
    with open(os.path.join(_HERE, name), encoding="utf-8") as f:
        return f.read()


PAGE = string.Template(_read("page.html"))
STYLE = _read("page.css")
NEW_MARKS_SCRIPT = "<script>\n%s</script>" % _read("new_marks.js")


def message_item(m):
    """One message of the list, as lines of HTML; m is a row of the index."""
    esc = html.escape
    out = ['<li class="message" data-message="%s">' % esc(shown(m.name)),
           '<span class="when">%s</span><span class="length">%s s</span><span class="format">%s</span>'
           % (esc(m.at), seconds_shown(m.seconds), esc(m.format))]
    if m.caller() is not None:
        out.append('<span class="caller">%s</span><span class="reason">%s</span>'
                   % (esc(text(m.caller())), esc(text(m.reason))))
    if m.wav and not m.played:
        out.append('<span class="new">new</span>')
    if m.incomplete:
        out.append('<span class="incomplete">incomplete: the disk was full or the file '
                   'could not be written</span>')
    wav = m.stem + ".wav" if m.wav else None
    if wav:
        # The length is in the file's header: the players show it.
        out.append('<audio controls preload="metadata" src="%s"></audio>' % esc(link(wav)))
    else:
        out.append('<p class="nowav">No sound file for this message.</p>')
    links = ['<a href="%s">%s</a>' % (esc(link(m.name)), esc(shown(m.name)))]
    if m.log:
        links.append('<a href="%s">trace</a>' % esc(link(m.stem + ".log")))
    out.append('<div class="files">%s</div>' % " ".join(links))
    out.append("</li>")
    return out


def blocked_section(blocked):
    """The calls a list blocked, apart from the messages: how many, the last ones."""
    if not blocked or not blocked.count:
        return []
    esc = html.escape
    n = blocked.count
    out = ['<section class="blocked">', "<h2>Blocked calls</h2>",
           "<p>%d call%s blocked%s</p>" % (n, "" if n == 1 else "s", ", the last:" if n > 1 else ":"),
           '<ol class="blocked">']
    for when, caller, log in blocked.last:
        out.append('<li class="blocked-call"><span class="when">%s</span><span class="caller">%s</span>'
                   '<a href="%s">trace</a></li>' % (esc(text(when)), esc(text(caller)), esc(link(log))))
    out += ["</ol>", "</section>"]
    return out



def page_name(number, pages):
    """The file of page `number`, counted from the oldest (1) to the newest
    (pages)."""
    return NEWEST if number == pages else "index-%d.html" % number


def page_count(total):
    """The number of pages for `total` messages."""
    return max(1, (total + PAGE_SIZE - 1) // PAGE_SIZE)


def page(messages, title, total=None, number=1, pages=1, blocked=None):
    """Page `number` of `pages` (1 the oldest), holding `messages`, newest
    first, of `total` in all; the blocked calls on it when given."""
    total = len(messages) if total is None else total
    if not messages:
        body = ["<p>No messages.</p>"]
    else:
        body = ["<p>%d message%s, newest first.</p>" % (total, "" if total == 1 else "s")]
        body += _pager(number, pages)
        body.append('<ol class="messages">')
        for m in messages:
            body += message_item(m)
        body += ["</ol>"] + _pager(number, pages) + [NEW_MARKS_SCRIPT]
    body += blocked_section(blocked)
    return PAGE.substitute(title=html.escape(title), style=STYLE, body="\n".join(body))


def _pager(number, pages):
    if pages == 1:
        return []
    out = ['<p class="pages">']
    if number < pages:
        out.append('<a rel="prev" href="%s">Newer</a>' % page_name(number + 1, pages))
    out.append("Page %d of %d" % (pages - number + 1, pages))
    if number > 1:
        out.append('<a rel="next" href="%s">Older</a>' % page_name(number - 1, pages))
    return [" ".join(out) + "</p>"]


class IndexLock:
    """Serialises rebuilding the inbox between a serving answerd and
    `answerd --delete`, so that the page written last saw the files last. Goes
    without when the lock file cannot be made (a full disk) or another holds
    it for longer than INDEX_LOCK_WAIT: the page is then only as fresh as the
    last writer's view."""

    def __init__(self, folder):
        self.fd = None
        try:
            self.fd = os.open(os.path.join(folder, ".answerd.index-lock"),
                              os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666 & ~UMASK)
        except OSError:
            return

    def __enter__(self):
        # A --delete holds it for a moment; anything holding it longer must
        # not stop the service, so after a few seconds the page is written
        # without it.
        end = time.monotonic() + INDEX_LOCK_WAIT
        while self.fd is not None:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= end:
                    break
                time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.fd is not None:
            os.close(self.fd)


def write_index(folder, title, index=None, whole=True):
    """Writes the inbox's pages from the index (from the files when there
    is none): every page when `whole`, else the newest two, which are all a
    new message changes. A page that would stay the same is left as it is,
    and pages beyond the last are removed. Raises OSError, and
    IndexUnavailable from the index."""
    with IndexLock(folder):
        if index is None:
            messages = rows_from_files(folder)
            total = len(messages)
        else:
            total = index.count()[0]
        pages = page_count(total)
        newest = total - (pages - 1) * PAGE_SIZE       # on index.html: 1 to 50 (0 without messages)
        for number in range(pages, 0 if whole else max(0, pages - 2), -1):
            offset = 0 if number == pages else newest + (pages - 1 - number) * PAGE_SIZE
            size = newest if number == pages else PAGE_SIZE
            rows = messages[offset:offset + size] if index is None else index.rows(offset, size)
            blocked = Blocked(folder) if number == pages else None   # on the newest page
            _write_page(folder, page_name(number, pages), page(rows, title, total, number, pages, blocked))
        for name in names_in(folder):
            if name.startswith("index-") and name.endswith(".html") and name[6:-5].isdigit() \
                    and int(name[6:-5]) >= pages:
                remove_quietly(os.path.join(folder, name))
    fsync_dir(folder)


def _write_page(folder, name, text):
    """Writes one page so that a reader sees the old one or the new one,
    never half of one: a temporary file under a name no one can guess
    (created exclusively, so a planted link is never followed), fsync,
    rename. The temporary file is gone afterwards, however it ends."""
    data = text.encode("utf-8")
    path = os.path.join(folder, name)
    try:
        fd, _ = open_regular(path)   # never through a link, never waiting on a FIFO
        with os.fdopen(fd, "rb") as f:
            if f.read(len(data) + 1) == data:
                return
    except (OSError, NotAFile):
        pass
    fd, tmp = tempfile.mkstemp(prefix=".index.html.", suffix=".tmp", dir=folder)
    try:
        os.fchmod(fd, 0o666 & ~UMASK)
        write_all(fd, data)
        os.fsync(fd)
        os.close(fd)
        fd = None
        os.rename(tmp, path)
        tmp = None
    finally:
        if fd is not None:
            os.close(fd)
        if tmp is not None:
            remove_quietly(tmp)


def inbox_title(directory):
    return "Messages on %s" % shown(os.path.basename(os.path.abspath(directory).rstrip("/")))
