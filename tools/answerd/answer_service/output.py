"""answerd's own lines, for people: one line each, prefixed "answerd: ",
and file names shown as text whatever bytes they are."""

import os
import sys
import urllib.parse

PROG = "answerd"


def say(text):
    print("%s: %s" % (PROG, text), flush=True)


def warn(text):
    print("%s: %s" % (PROG, text), file=sys.stderr, flush=True)


def shown(name):
    """A file name as text. Names are bytes to the kernel; one that is not
    UTF-8 (copied in by hand) is shown with replacement characters rather
    than stopping the listing or the page."""
    return os.fsencode(name).decode("utf-8", "replace")


def link(name):
    """A relative URL for a file beside the page, byte for byte."""
    return urllib.parse.quote(os.fsencode(name))
