"""The inbox page, messages/index.html: a static page that plays the
messages from the filesystem, rewritten whenever the messages change. Its
frame, style and script are the files in inbox/; the list is made here."""

import fcntl
import html
import os
import string
import tempfile
import time

from .files import UMASK, fsync_dir, remove_quietly, write_all
from .length import seconds_shown
from .listing import read_messages
from .output import link, shown
from .screening import Blocked

INDEX_LOCK_WAIT = 5.0  # how long a rebuild of the inbox waits for another one

_HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inbox")


def _read(name):
    with open(os.path.join(_HERE, name), encoding="utf-8") as f:
        return f.read()


PAGE = string.Template(_read("page.html"))
STYLE = _read("page.css")
NEW_MARKS_SCRIPT = "<script>\n%s</script>" % _read("new_marks.js")


def message_item(m):
    """One message of the list, as lines of HTML."""
    esc = html.escape
    out = ['<li class="message" data-message="%s">' % esc(shown(m.name)),
           '<span class="when">%s</span><span class="length">%s s</span><span class="format">%s</span>'
           % (esc(m.when), seconds_shown(m.seconds), esc(m.format))]
    if m.call:
        out.append('<span class="caller">%s</span><span class="reason">%s</span>'
                   % (esc(m.call.caller()), esc(m.call.reason())))
    if m.wav:
        out.append('<span class="new">new</span>')
    if m.incomplete:
        out.append('<span class="incomplete">incomplete: the disk was full or the file '
                   'could not be written</span>')
    if m.wav:
        # The length is in the file's header: the players show it.
        out.append('<audio controls preload="metadata" src="%s"></audio>' % esc(link(m.wav)))
    else:
        out.append('<p class="nowav">No sound file for this message.</p>')
    links = ['<a href="%s">%s</a>' % (esc(link(m.name)), esc(shown(m.name)))]
    if m.log:
        links.append('<a href="%s">trace</a>' % esc(link(m.log)))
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
                   '<a href="%s">trace</a></li>' % (esc(when), esc(caller), esc(link(log))))
    out += ["</ol>", "</section>"]
    return out


def page(messages, title, blocked=None):
    if not messages:
        body = ["<p>No messages.</p>"]
    else:
        body = ["<p>%d message%s, newest first.</p>" % (len(messages), "" if len(messages) == 1 else "s"),
                '<ol class="messages">']
        for m in messages:
            body += message_item(m)
        body += ["</ol>", NEW_MARKS_SCRIPT]
    body += blocked_section(blocked)
    return PAGE.substitute(title=html.escape(title), style=STYLE, body="\n".join(body))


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


def write_index(folder, title):
    """Rewrites folder/index.html from the files that are there, so that a
    reader sees the old page or the new one, never half of one: a temporary
    file under a name no one can guess (created exclusively, so a planted
    link is never followed), fsync, rename. The temporary file is gone
    afterwards, however it ends. Raises OSError."""
    with IndexLock(folder):
        text = page(read_messages(folder)[0], title, Blocked(folder)).encode("utf-8")
        fd, tmp = tempfile.mkstemp(prefix=".index.html.", suffix=".tmp", dir=folder)
        try:
            os.fchmod(fd, 0o666 & ~UMASK)
            write_all(fd, text)
            os.fsync(fd)
            os.close(fd)
            fd = None
            os.rename(tmp, os.path.join(folder, "index.html"))
            tmp = None
        finally:
            if fd is not None:
                os.close(fd)
            if tmp is not None:
                remove_quietly(tmp)
    fsync_dir(folder)


def inbox_title(directory):
    return "Messages on %s" % shown(os.path.basename(os.path.abspath(directory).rstrip("/")))
