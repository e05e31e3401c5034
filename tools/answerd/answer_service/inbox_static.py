"""The inbox page, messages/index.html: a static page that plays the
messages from the filesystem, written from the index of the messages
whenever they change. Fifty messages a page, newest first: index.html holds
the newest (one to fifty of them), index-N.html the older ones, N counted
from the oldest, so that a new message changes index.html alone (and, when
it fills, makes one new index-N.html). Its frame, style and script are the
files in inbox/; the messages in it are inbox_markup's, the same as on the
served inbox."""

import fcntl
import os
import string
import tempfile
import time

from . import inbox_markup
from .files import UMASK, NotAFile, fsync_dir, open_regular, remove_quietly, write_all
from .inbox_markup import PAGE_SIZE, page_count
from .index_rows import rows_from_files
from .message_parts import PAGE_TEMPORARY
from .output import link, shown
from .screening import Blocked

NEWEST = "index.html"

INDEX_LOCK_WAIT = 5.0  # how long a rebuild of the inbox waits for another one

_HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inbox")


def _read(name):
    with open(os.path.join(_HERE, name), encoding="utf-8") as f:
        return f.read()


PAGE = string.Template(_read("page.html"))
STYLE = _read("page.css")
NEW_MARKS_SCRIPT = "<script>\n%s</script>" % _read("new_marks.js")
# The messages' files are beside the page: the markup's own defaults.
_FRAME = inbox_markup.Frame()


def page_name(number, pages):
    """The file of page `number`, counted from the oldest (1) to the newest
    (pages)."""
    return NEWEST if number == pages else "index-%d.html" % number


def page(messages, title, total=None, number=1, pages=1, blocked=None):
    """Page `number` of `pages` (1 the oldest), holding `messages`, newest
    first, of `total` in all; the blocked calls on it when given."""
    total = len(messages) if total is None else total
    body = []
    if messages:
        # The pager counts from the newest page; the files from the oldest.
        shown_number = pages - number + 1
        pager = inbox_markup.pager(shown_number, pages, lambda n: page_name(pages - n + 1, pages))
        body += ["<p>%s, newest first.</p>" % inbox_markup.plural(total, "message")] + pager
        body += inbox_markup.message_list([(m, _FRAME) for m in messages]) + pager + [NEW_MARKS_SCRIPT]
    else:
        body += inbox_markup.message_list([])
    body += inbox_markup.blocked_section(blocked, link)
    return PAGE.substitute(title=inbox_markup.html_text(title), style=STYLE, body="\n".join(body))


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
        _remove_pages_from(folder, pages)
    fsync_dir(folder)


def _remove_pages_from(folder, number):
    """Removes index-NUMBER.html and the pages after it, by name: they were
    written one after another, so the first one missing is the end."""
    while True:
        path = os.path.join(folder, "index-%d.html" % number)
        if not os.path.lexists(path):
            return
        remove_quietly(path)
        number += 1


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
    fd, tmp = tempfile.mkstemp(prefix=PAGE_TEMPORARY, suffix=".tmp", dir=folder)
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
