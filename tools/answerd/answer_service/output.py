"""answerd's own lines, for people: one line each, prefixed "answerd: ",
with every control character shown escaped (a file name or a caller's text
cannot move the cursor, recolour the terminal or forge a second line), and
file names shown as text whatever bytes they are.

A reader that goes away costs nothing: when standard output is a pipe whose
reader has gone (a pager quit, a closed terminal), its lines are dropped from
then on and the call goes on; warnings still go to standard error (the
journal, under systemd). Standard error gone too: its lines are dropped."""

import errno
import functools
import os
import re
import sys
import urllib.parse

PROG = "answerd"

# C0 controls (newline and tab among them), DEL and the C1 controls.
CONTROL_RE = re.compile("[\x00-\x1f\x7f-\x9f]")
_gone = set()  # the descriptors whose reader has gone


def text(s):
    """s with each control character shown as \\xNN."""
    return CONTROL_RE.sub(lambda m: "\\x%02x" % ord(m.group()), s)


def put(stream, data):
    """Writes data (str, or bytes as they are) to stream and flushes it.
    A reader that has gone is noted and the stream's descriptor pointed at
    /dev/null, so that nothing, not even the flush at exit, writes to the
    broken pipe again. False once the reader has gone."""
    fd = stream.fileno()
    if fd in _gone:
        return False
    try:
        if isinstance(data, bytes):
            stream.buffer.write(data)
        else:
            stream.write(data)
        stream.flush()
        return True
    except OSError as e:
        if e.errno not in (errno.EPIPE, errno.ECONNRESET, errno.EIO):
            raise
    _gone.add(fd)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)
    return False


def say(line):
    put(sys.stdout, "%s: %s\n" % (PROG, text(line)))


def warn(line):
    put(sys.stderr, "%s: %s\n" % (PROG, text(line)))


def copy_out(data):
    """answer's console trace as it comes (-v): bytes, as answer wrote them."""
    put(sys.stdout, data)


def shown(name):
    """A file name as text. Names are bytes to the kernel; one that is not
    UTF-8 (copied in by hand) is shown with replacement characters rather
    than stopping the listing or the page, and its control characters
    escaped."""
    return text(os.fsencode(name).decode("utf-8", "replace"))


@functools.lru_cache(maxsize=1024)   # a page links each of its messages' names more than once
def link(name):
    """A relative URL for a file beside the page, byte for byte."""
    return urllib.parse.quote(os.fsencode(name))
